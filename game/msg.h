// Game message dispatch: the game receives its combat and state updates as
// messages (id, payload, payload size). The dispatch detours record the
// message being dispatched and call the handler registered for its id; each
// handler checks the payload size first and turns the message into combat
// events. Other detours that run during the same dispatch read the recorded
// payload. Game thread only.
#pragma once
#include <stdint.h>

struct combat_context;
struct register_block;
struct agent_record;

// The message being dispatched: the game's message context (whose +0x48,
// then +0x08, lead to the message information) and the payload address. Set
// before the handler runs and left in place afterwards.
struct game_message {
    uint64_t context;
    uint64_t payload;
};
extern game_message current_game_message;

// What the second message path stored: the game's rdx, stack pointer and rsi.
struct game_message_second {
    uint64_t rdx;
    uint64_t rsp;
    uint64_t rsi;
};
extern game_message_second current_game_message_second;

typedef void (*gmsg_handler_fn)();

// Detours of the two dispatch sites and of the second message path.
void gmsg_dispatch(register_block* block);
void gmsg_dispatch_second(register_block* block);

// Fills the handler table (first game frame, before the content check).
void gmsg_handlers_install(combat_context* ctx);

// The message information's id and payload size of a message context;
// all ones when it cannot be read.
uint32_t gmsg_message_id(uint64_t context);
uint32_t gmsg_message_size(uint64_t context);

// Reports a size mismatch the first time seen for *warned: the text log and
// the error channel (id printed as hex), then sets message_mismatch_seen and
// events_suppressed.
void gmsg_report_mismatch(uint32_t* warned, uint32_t id, uint32_t expected, uint32_t actual);

// The record of the u16 agent id at obj + off (the sentinel when unknown).
agent_record* gmsg_record_of_id(combat_context* ctx, uint64_t obj, uint64_t off);

// The handlers (they read current_game_message).
void gmsg_on_32();
void gmsg_on_33();
void gmsg_on_35();
void gmsg_on_57();
void gmsg_on_62();
void gmsg_on_67();
void gmsg_on_71();
void gmsg_on_76();
void gmsg_on_84();
