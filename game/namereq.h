// Name request queue: any thread asks for a game text (a skill, species,
// gadget or map name); the game thread that runs the per-frame hook drains the
// queue, because the game's text functions only work there. Each request whose
// text exists starts the game's asynchronous decoding; the answer arrives
// later and is handed to combat_on_name_resolved, which fills the target.
//
// Answers can arrive long after the request was taken. Every request carries
// the queue's generation; an owner that frees targets first retires the queue
// (game_namereq_retire), and an answer of an older generation, or one whose
// skill or name record no longer carries the request's id, is dropped without
// touching its target.
#pragma once
#include <windows.h>
#include <stdint.h>

struct name_request {
    name_request* next;
    void* target;        // kind 0 a skill record, 1 a name record, 2 a text buffer
    uint32_t id;         // content id the name belongs to
    uint32_t kind;
    uint32_t text_id;    // game text id of the name
    uint32_t size;       // capacity of a kind-2 buffer; 0 means 128
    uint32_t generation; // the queue's generation when taken (0: not from the queue)
};

struct name_queue {
    name_request* head;  // newest first
    CRITICAL_SECTION lock;
    volatile LONG generation;
    uint32_t ready;      // 1 once init ran
};

// The process-wide queue.
name_queue* game_namereq_get();
// Empty list, lock created; links the queue into the combat model's name requests.
void game_namereq_init(name_queue* queue);
// Queues a request for the target (any thread); always 1. A zero id or text id
// queues nothing and marks the target's name as requested, so its owner does not
// ask again.
uint32_t game_namereq_push(name_queue* queue, uint32_t id, uint32_t kind, uint32_t text_id, void* target);
// Game thread: starts the decoding of every queued request whose text the game
// has, newest first, and empties the list. A request without a text is dropped
// and its target set back to idle with its retry time, as an empty answer does,
// so the owner's retry rule asks again. Returns the number of requests taken.
uint32_t game_namereq_pump(name_queue* queue);
// Drops every queued request and makes the answers of requests already handed
// to the game void. Called before targets are freed.
void game_namereq_retire(name_queue* queue);
// The decoding callback the pump hands to the game: checks the request is still
// current, then passes it on to combat_on_name_resolved (which frees it).
void game_namereq_answer(void* request, const wchar_t* text);
