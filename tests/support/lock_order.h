// The declared lock order, checked while tests run: every enter and leave of the locks that
// report to lock_order_observer (base/heap.h) is recorded per thread, and a violation is
// kept when a thread takes a lock while holding one that must come after it, holds two
// agents' locks at once, or when two locks with no declared order are taken in both orders
// (by any threads). Declared, outermost first: the panel registry, the tracked-agent table,
// an agent; the fight state (re-entrant), an agent; the Detail id pool, an agent.
#pragma once
#include <string>
#include <vector>

// Installs the checker and forgets earlier findings; detail_ids is the Detail id pool
// (other pools are not part of the order).
void lock_order_start(const void* detail_ids);
// Removes the checker; findings stay readable.
void lock_order_stop();
// One text a violation, each kind of violation once.
std::vector<std::string> lock_order_violations();
// How many ordered lock pairs were seen (for a test that the checker saw anything).
unsigned lock_order_pairs_seen();
