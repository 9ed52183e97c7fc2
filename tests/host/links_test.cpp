// The link registry names every member of every link table exactly once, so a
// check that walks it misses none; what start-up leaves NULL is told by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "combat/intake.h"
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

TEST(LinkRegistry, UnsetMembersAreListedByNameInRegistryOrder) {
    intake_links saved = g_intake_links;
    g_intake_links.skill_ticks = nullptr;
    g_intake_links.exclusion_code = nullptr;
    const registry_entry* unset[128] = {};
    uint32_t n = links_unset(unset, 128);
    ASSERT_LE(n, 128u);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < n; i++) listed.push_back(unset[i]->name);
    auto at = [&](const char* name) { return std::find(listed.begin(), listed.end(), name) - listed.begin(); };
    EXPECT_LT(at("g_intake_links.skill_ticks"), at("g_intake_links.exclusion_code"));
    EXPECT_LT(at("g_intake_links.exclusion_code"), (long)n);
    // More unset members than room: the count is still whole.
    EXPECT_EQ(links_unset(unset, 1), n);
    EXPECT_EQ(links_unset(nullptr, 0), n);
    g_intake_links.skill_ticks = saved.skill_ticks;
    EXPECT_EQ(links_unset(nullptr, 0), n - 1);
    g_intake_links = saved;
}
