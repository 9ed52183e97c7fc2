// Detail window: one agent's statistics in depth, in a temporary panel named "detail".
// The panel's record side: opening state, release and free; the state and its
// computation are in ui/detail_compute.h, its drawing in ui/detail_window.h.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/agent.h"
#include "ui/detail_compute.h"
#include "ui/panel.h"

constexpr uint64_t detail_state_bytes = 1104;
constexpr int32_t detail_targets_capacity = 32;    // first target table size
constexpr int32_t detail_subgroups_capacity = 10;  // first buff distribution table size
constexpr int32_t detail_graph_width = 4;          // until the first draw measures it

static_assert(sizeof(detail_state) <= detail_state_bytes, "detail_state fits its panel state");

// Under the agent's lock: the agent forgets this panel and its view range; the slot gets
// its own number back and returns to the Detail id pool.
void detail_release(panel_record* record);
// 10 s after removal, on the copy: frees what the draws and computations allocated.
void detail_free(panel_record* copy);
// The panel's draw (ui/detail_window.h).
void detail_draw(panel_record* record, uint32_t shown, uint32_t in_combat);

// The agent shown leaves (its lock held): the panel shows the sentinel from now on.
void detail_detach(void* panel, agent_record* sentinel);
// A squad member returns within the disconnect time: its Detail panel, when still open
// for the same unique id, shows it again.
void detail_reattach(void* panel, agent_record* agent);
