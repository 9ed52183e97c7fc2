/*
 * Lists the hook pointers through which modules call one another, as data that can be walked
 * without knowing the struct types. link_members has a row per pointer, with its name and address,
 * while link_tables has a row per link struct, with its name, address and size. Both hold
 * addresses, not the hooks' values, so a hook filled later is seen through the same row. Nothing
 * here sets or calls a hook.
 */
#include "host/links.h"

#include "base/msglog.h"
#include "base/settings.h"
#include "combat/build.h"
#include "combat/cblg.h"
#include "combat/context.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "combat/visitors.h"
#include "combat/worker.h"
#include "game/gmem.h"
#include "ui/area_windows.h"
#include "ui/panel_sections.h"

// Builds the name from the source text, such as "settings_link.advanced_style", so it follows a
// rename. The address is that of the pointer variable, which lets hooks with different signatures
// share one row type.
#define LINK(table, member) {#table "." #member, &table.member}
#define LOOSE(hook) {#hook, &hook}

// Rows are kept by hand: a member added to a link struct is not listed until it gets a row here.
// Some member names recur, such as formula_apply in g_buffvisit_links, g_build_links and
// g_sim_links. These are separate pointers, so filling one leaves the others as they were, and the
// struct prefix keeps their row names distinct.
const registry_entry link_members[] = {
    LINK(settings_link, update_check_thread),
    LINK(settings_link, advanced_style),

    LINK(panel_sections_link, registry),
    LINK(panel_sections_link, find),
    LINK(panel_sections_link, toggle_chcli),
    LINK(panel_sections_link, toggle_bufftable),
    LINK(panel_sections_link, areastats_cmp_instance),
    LINK(panel_sections_link, areabuffs_cmp_instance),
    LINK(panel_sections_link, ids_sorted),

    LINK(g_gmem_links, find_live),
    LINK(g_gmem_links, record_live),
    LINK(g_gmem_links, skill_category),
    LINK(g_gmem_links, item_kinds),
    LINK(g_gmem_links, stacking_kinds),
    LINK(g_gmem_links, map_is_wvw),

    LINK(g_fight_links, writer_start),
    LINK(g_fight_links, log_language),
    LINK(g_fight_links, map_hook_value),

    LINK(g_intake_links, buffvisit_count_stacks),
    LINK(g_intake_links, buffvisit_removal_recount),
    LINK(g_intake_links, buffvisit_outgoing_hit),
    LINK(g_intake_links, buffvisit_incoming_hit),
    LINK(g_intake_links, skill_ticks),
    LINK(g_intake_links, skill_is_cc_buff),
    LINK(g_intake_links, skill_gadget_result1),
    LINK(g_intake_links, skill_kill_flush),
    LINK(g_intake_links, skill_mark_squad_use),
    LINK(g_intake_links, exclusion_code),
    LINK(g_intake_links, deliver_area),
    LINK(g_intake_links, deliver_local),

    LINK(g_worker_links, metrics_windows),
    LINK(g_worker_links, queue_window_recomputes),

    LINK(g_refresh_links, detail_reattach),
    LINK(g_refresh_links, ext_agent_package),
    LINK(g_refresh_links, buffvisit_special_a),
    LINK(g_refresh_links, defiance_bar_fraction),
    LINK(g_refresh_links, attack_target_state),

    LINK(g_buffvisit_links, formula_apply),
    LINK(g_buffvisit_links, buff_amount_estimate),

    LINK(g_build_links, formula_apply),

    LINK(g_sim_links, buffvisit_tick),
    LINK(g_sim_links, buffvisit_attributes),
    LINK(g_sim_links, buff_amount_estimate),
    LINK(g_sim_links, formula_apply),
    LINK(g_sim_links, build_read_slot_factors),
    LINK(g_sim_links, build_read_equipment),
    LINK(g_sim_links, build_read_traits),
    LINK(g_sim_links, build_equipment_signature),
    LINK(g_sim_links, build_trait_signature),

    LINK(g_cblg_links, skill_count),
    LINK(g_cblg_links, skill_get),
    LINK(g_cblg_links, formula_mode_met),
    LINK(g_cblg_links, formula_base_code),
    LINK(g_cblg_links, special_buff_type),
    LINK(g_cblg_links, param_word),
    LINK(g_cblg_links, kind180_count),
    LINK(g_cblg_links, kind289_count),
    LINK(g_cblg_links, kind180_duration),
    LINK(g_cblg_links, map_is_wvw),
    LINK(g_cblg_links, name_text),

    LINK(g_combat_links, namereq_push),
    LINK(g_combat_links, detail_detach),
    LINK(g_combat_links, ext_agent_removed),
    LINK(g_combat_links, buff_pass),
    LINK(g_combat_links, event_classify_direction),
    LINK(g_combat_links, event_amount),

    // Single hooks that later modules fill the same way.
    LOOSE(msglog_hookerr_open),
    LOOSE(area_detail_tick),
    LOOSE(area_detail_queue),
};
// Computed from the array, so adding or removing a row needs no change here.
const uint32_t link_member_count = sizeof link_members / sizeof link_members[0];

// sizeof is taken from the struct itself, so the recorded size follows when members are added,
// unlike the member rows.
#define TABLE(table) {#table, &table, sizeof table}

// Covers the 12 structs that have rows in link_members. The three LOOSE hooks are not listed here
// because they belong to no struct, so code walking these tables alone does not meet them.
const registry_table link_tables[] = {
    TABLE(settings_link),   TABLE(g_gmem_links),      TABLE(g_fight_links), TABLE(g_intake_links),
    TABLE(g_worker_links),  TABLE(g_refresh_links),   TABLE(g_buffvisit_links),
    TABLE(g_build_links),   TABLE(g_sim_links),       TABLE(g_cblg_links),  TABLE(g_combat_links),
    TABLE(panel_sections_link),
};
const uint32_t link_table_count = sizeof link_tables / sizeof link_tables[0];
