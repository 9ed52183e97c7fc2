// The link registry: every member of every link table (the entry points and
// values one module installs into another that is built before it), with its
// name and address, and the few loose hooks of the same kind. A member still
// NULL once start-up and the first game frame are done means a behaviour the
// module does not have; the registry lets a check name it.
#pragma once
#include <stdint.h>

struct registry_entry {
    const char* name;    // "table.member"
    const void* slot;    // the pointer-sized member itself
};

struct registry_table {
    const char* name;
    const void* base;
    uint32_t bytes;
};

extern const registry_entry link_members[];
extern const uint32_t link_member_count;
extern const registry_table link_tables[];
extern const uint32_t link_table_count;
