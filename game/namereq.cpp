/*
 * Hands name lookups from any thread to the thread that pumps, as a locked linked list of
 * heap-allocated requests. A push adds a request, the pump asks the game for its text and starts
 * the decoding, and the answer callback passes the text on or frees the request. Init must run
 * first: until ready is set, pushes are discarded and pumping or retiring does nothing.
 */
#include "game/namereq.h"

#include "base/heap.h"
#include "combat/context.h"
#include "combat/skills.h"
#include "game/gcall.h"

static name_queue namereq_instance;

name_queue* game_namereq_get() { return &namereq_instance; }

void game_namereq_init(name_queue* queue)
{
    queue->head = NULL;
    lock_init(&queue->lock);
    queue->generation = 1;
    queue->ready = 1;
    g_combat_links.namereq_push = game_namereq_push;
}

namespace {

void mark_requested(uint32_t kind, void* target)
{
    if (kind == NAME_KIND_SKILL) ((skill_record*)target)->name_state = NAME_REQUESTED;
    else if (kind == NAME_KIND_RECORD) ((name_record*)target)->state = NAME_REQUESTED;
}

// Whether the request's target still is what it was asked for.
bool target_current(const name_request* req)
{
    // Tested before the target is touched: after a retire the target may already be freed, so even
    // reading its id would be invalid.
    if ((LONG)req->generation != namereq_instance.generation) return false;
    if (!req->target) return false;
    switch (req->kind) {
    case NAME_KIND_SKILL: return ((const skill_record*)req->target)->id == req->id;
    case NAME_KIND_RECORD: return ((const name_record*)req->target)->id == req->id;
    // Other kinds have no id to compare, so the generation alone decides.
    default: return true;
    }
}

}  // namespace

uint32_t game_namereq_push(name_queue* queue, uint32_t id, uint32_t kind, uint32_t text_id, void* target)
{
    if (!id || !text_id) {
        if (target) mark_requested(kind, target);
        return 1;
    }
    if (!target || !queue || !queue->ready) return 1;
    auto* req = (name_request*)heap_alloc(sizeof(name_request));
    req->target = target;
    req->id = id;
    req->kind = kind;
    req->text_id = text_id;
    lock_enter(&queue->lock);
    // Read under the lock, so a concurrent retire either finds this request in the list or has
    // already raised the number.
    req->generation = (uint32_t)queue->generation;
    req->next = queue->head;
    queue->head = req;
    lock_leave(&queue->lock);
    return 1;
}

uint32_t game_namereq_pump(name_queue* queue)
{
    if (!queue || !queue->ready) return 0;
    uint32_t taken = 0;
    lock_enter(&queue->lock);
    while (name_request* req = queue->head) {
        queue->head = req->next;
        req->next = NULL;
        taken++;
        uint64_t handle = gcall_text_get(req->text_id);
        // Once decoding is accepted, the request belongs to game_namereq_answer and must not be
        // touched here.
        if (handle && gcall_text_decode(handle, game_namereq_answer, req)) continue;
        // No text yet: the owner's retry rule asks again later.
        if (target_current(req)) combat_on_name_resolved(req, NULL);
        else heap_free(req);
    }
    lock_leave(&queue->lock);
    return taken;
}

void game_namereq_retire(name_queue* queue)
{
    if (!queue || !queue->ready) return;
    lock_enter(&queue->lock);
    // Voids requests already with the game, which the loop below cannot reach because they have
    // left the list.
    InterlockedIncrement(&queue->generation);
    while (name_request* req = queue->head) {
        queue->head = req->next;
        heap_free(req);
    }
    lock_leave(&queue->lock);
}

void game_namereq_answer(void* request, const wchar_t* text)
{
    auto* req = (name_request*)request;
    if (!req) return;
    if (!target_current(req)) {
        heap_free(req);
        return;
    }
    combat_on_name_resolved(req, text);
}

