// Area Graphs window: the draw of the built-in "squad" panel. Up to ten line graphs of the
// area graphs computation, one line per squad member, above a list of the players; the
// user emphasises, hides and colours players, picks the buff of the buff graphs, and
// drags over a graph to narrow every statistics window to a time range. Render thread.
#pragma once
#include <stdint.h>

struct panel_record;
struct areagraphs_params;

void areagraphs_draw(panel_record* record, uint32_t shown, uint32_t in_combat);

// The defaults a draw applies to the saved settings.
void areagraphs_apply_defaults(areagraphs_params* p);
// Time range by dragging over a graph; f is the cursor's position across the graph (0 at
// the left edge, 1 at the right), the span that of the last computation. A press clears a
// range that is set, else starts one; a release ends it (the same spot: no range). Each
// returns 1 when it changed the range and queued the windows' recompute.
uint32_t areagraphs_range_press(uint64_t span_start, uint64_t span_end, float f);
uint32_t areagraphs_range_release(uint64_t span_start, uint64_t span_end, float f);
// "unhide all": hidden professions and subgroups, every listed player's and every
// disconnected entry's hidden byte.
void areagraphs_unhide_all(panel_record* record);
// The title: "Area Graphs", the options in brackets, then the range or the time shown.
void areagraphs_title_text(panel_record* record, char* out, uint32_t size);
struct agent_record;
// A regular player line's colour (RGBA) under the current selection, hover and colour
// options (choosing a unique colour first when one is wanted); returns 1 when the line
// is enabled, which only the focus player's is (hovered, else selected, else self).
uint32_t areagraphs_line_colour(panel_record* record, agent_record* player, float out[4]);
