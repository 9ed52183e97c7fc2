// The link registry names every member of every link table exactly once, so a
// check that walks it (the stand-in's, after the first game frame) misses none.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/links.h"

TEST(LinkRegistry, EveryWordOfEveryTableIsOneNamedMember) {
    std::set<std::string> names;
    for (uint32_t i = 0; i < link_member_count; i++) EXPECT_TRUE(names.insert(link_members[i].name).second) << link_members[i].name;

    for (uint32_t t = 0; t < link_table_count; t++) {
        const registry_table& table = link_tables[t];
        ASSERT_EQ(table.bytes % sizeof(void*), 0u) << table.name;
        const uint8_t* base = (const uint8_t*)table.base;
        for (uint32_t off = 0; off < table.bytes; off += sizeof(void*)) {
            int found = 0;
            for (uint32_t i = 0; i < link_member_count; i++) {
                if (link_members[i].slot != base + off) continue;
                found++;
                // The member is named after its own table.
                EXPECT_EQ(std::string(link_members[i].name).rfind(std::string(table.name) + ".", 0), 0u)
                    << link_members[i].name;
            }
            EXPECT_EQ(found, 1) << table.name << " +" << off;
        }
    }
    // Anything else is a loose hook, named without a table.
    for (uint32_t i = 0; i < link_member_count; i++) {
        bool inside = false;
        for (uint32_t t = 0; t < link_table_count; t++) {
            const uint8_t* base = (const uint8_t*)link_tables[t].base;
            const uint8_t* slot = (const uint8_t*)link_members[i].slot;
            inside |= slot >= base && slot < base + link_tables[t].bytes;
        }
        if (!inside) {
            EXPECT_EQ(std::string(link_members[i].name).find('.'), std::string::npos) << link_members[i].name;
        }
    }
}
