#include "game/pattern.h"

#include "base/heap.h"

void pattern_attach(pattern_fill_fn fill) {
    pattern_entry* table = (pattern_entry*)heap_alloc(pattern_table_capacity * sizeof(pattern_entry));
    uint32_t count = fill ? fill(table) : 0;
    (void)count;   // no entries yet: nothing to scan or apply
    heap_free(table);
}

uint32_t pattern_table_fill(pattern_entry*) { return 0; }
