// Drawing of the Detail window's lists and of its Summary column's rows and tooltips, from
// the tables of ui/detail_stats.h and the Summary of ui/detail_summary.h. Render thread,
// inside an ImGui window, with the agent's lock held by the caller.
#pragma once
#include <stdint.h>

struct agent_record;
struct direction_block;
struct skill_row;
struct slot_pool;
struct span_summary;
struct subgroup_row;
struct target_row;

// One label-and-value row: the label in the heading colour, the value right-aligned in the
// free width, in the zero colour when zero is set (the shared primitive of the two below).
void detail_row_pair(const char* label, const char* value, uint32_t zero);
// The value argument formatted as an unsigned integer; zero colour when it is 0.
void detail_row_text(const char* label_format, const char* label, const char* value_format, uint32_t value);
// The f32 value; zero colour when it is 0 (a NaN counts as non-zero).
void detail_row_value(const char* label_format, const char* label, const char* value_format, const float* value);

// Summary tooltips.
void detail_dps_tooltip(float total, float seconds, const direction_block* block);
void detail_stat_tooltip(agent_record* agent, float value, float base, float minion_value, float minion_base);
// The entries of one kind (0 cleanse, 1 strip), largest count first; "n/a" when none.
void detail_removal_tooltip(slot_pool* list, uint8_t kind);
void detail_cancel_tooltip(slot_pool* list, int (*comparator)(const void*, const void*), uint32_t by_count);
// The text of one stat tooltip line: "%.0f / %.0f (%.0f%%)" of ceil(p / 100 x base),
// ceil(base), ceil(p).
void detail_stat_text(float value, float base, char* out, uint32_t size);

// Table flags.
constexpr uint32_t detail_table_buffs = 1, detail_table_friendly = 2, detail_table_numbers = 4,
                   detail_table_hidden_buffs = 8, detail_table_plain = 16, detail_table_incoming = 32;

// The lists: numbered rows over colour bars; hovering shows the row's tooltip, a click
// toggles the agent's Detail panel's selection. " " when no row qualifies; the hover slot
// (a private one when NULL) holds the hovered row's key until the next frame.
void detail_skill_table(skill_row** list, int32_t capacity, const span_summary* span, agent_record* agent,
                        uint64_t* hover, const char* filter, uint32_t limit, uint32_t flags, uint32_t fight_span);
void detail_target_table(target_row** list, int32_t capacity, const span_summary* span, agent_record* agent,
                         uint64_t* hover, const char* filter, uint32_t limit, uint32_t flags, uint32_t fight_span);
void detail_skill_tooltip(const skill_row* row, agent_record* agent, uint32_t plain);
void detail_target_tooltip(const target_row* row, agent_record* agent, uint32_t buffs, uint32_t friendly);
void detail_subgroup_table(subgroup_row** list, int32_t capacity, agent_record* agent, uint64_t* hover,
                           uint32_t limit, uint32_t flags, uint32_t fight_span);
