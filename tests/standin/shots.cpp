// The shots script: what a player does to bring up each window, played on the
// game thread in and after the fight, with a shot of the presented frame at each "shot".
#include "tests/standin/shots.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include "tests/standin/fight.h"
#include "tests/standin/game_actions.h"
#include "tests/world/world.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/skills.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_stats.h"
#include "ui/panel.h"
#include "ui/self_windows.h"

const wchar_t* shots_folder;

extern "C" void standin_game_state(uint32_t state);   // game_code.S

namespace {

const wchar_t* script_path;

enum verb { verb_fight, verb_outcome, verb_state, verb_key, verb_move, verb_click, verb_rclick, verb_wheel, verb_target, verb_wait, verb_shot };

struct line {
    verb what;
    int a, b;
    char name[64];
};

constexpr int max_lines = 1024;
line lines[max_lines];
int line_count;
int next_line = -1;          // -1: not started
uint32_t resume_ms;          // the game clock at which the next line runs
int phase;                   // within a line: the steps of a click or a key
volatile LONG shot_due;      // a shot waits for the render thread
wchar_t shot_path[MAX_PATH + 80];
bool loaded;

int number(const char* text) { return (int)strtol(text, NULL, 0); }

void load() {
    loaded = true;
    FILE* f = _wfopen(script_path, L"r");
    if (!f) {
        out("shots: no script %ls\n", script_path);
        return;
    }
    char text[256];
    while (fgets(text, sizeof text, f) && line_count < max_lines) {
        char word[16] = {}, x[64] = {}, y[32] = {};
        char* hash = strchr(text, '#');
        if (hash) *hash = 0;
        int n = sscanf(text, "%15s %63s %31s", word, x, y);
        if (n < 1) continue;
        line& l = lines[line_count];
        l = {};
        static const struct { const char* word; verb what; int args; } verbs[] = {
            {"fight", verb_fight, 1}, {"outcome", verb_outcome, 0},
            {"state", verb_state, 1}, {"key", verb_key, 1},     {"move", verb_move, 2},   {"click", verb_click, 2}, {"rclick", verb_rclick, 2},
            {"wheel", verb_wheel, 1}, {"target", verb_target, 1}, {"wait", verb_wait, 1}, {"shot", verb_shot, 1},
        };
        bool known = false;
        for (const auto& v : verbs)
            if (!strcmp(word, v.word)) {
                known = n - 1 >= v.args;
                l.what = v.what;
            }
        if (!known) {
            out("shots: line not understood: %s", text);
            continue;
        }
        if (l.what == verb_shot) snprintf(l.name, sizeof l.name, "%s", x);
        else {
            l.a = number(x);
            l.b = number(y);
        }
        line_count++;
    }
    fclose(f);
    out("shots: %d lines\n", line_count);
}

panel_record* panel_named(panel_registry* registry, const char* name) {
    for (pool_block* b = registry->records->oldest; b; b = b->newer)
        for (uint32_t i = 0; i < b->count; i++) {
            panel_record* r = (panel_record*)(b->slots + (uint64_t)i * b->slot_size);
            if (b->used[i] && r->name && !strcmp(r->name, name)) return r;
        }
    return NULL;
}

// What the player's own windows showed in the shot's frame: the outgoing damage and healing
// of Self Stats (all events, before the per-second division) and the first row of the skill
// table Self Skills draws (the Self Stats state's tables). Read on the render thread once the
// module has drawn the frame, as the draw replaces those tables. Read only.
char self_seen[2][128];

void note_self_windows() {
    self_seen[0][0] = self_seen[1][0] = 0;
    panel_registry* registry = NULL;
    memcpy(&registry, image_end() - 100 + 3 * sizeof(void*), sizeof registry);
    if (!registry || !registry->records) return;
    const panel_record* stats = panel_named(registry, "dps");
    const selfstats_state* st = stats && stats->state && stats->state_size >= sizeof(selfstats_state)
                                    ? (const selfstats_state*)stats->state : NULL;
    if (!st) return;
    snprintf(self_seen[0], sizeof self_seen[0], "{damage %u healing %u}", (unsigned)st->all[1].damage,
             (unsigned)st->all[1].healing);
    const skill_row* const* list = (const skill_row* const*)st->skills.lists[0];
    if (list && st->skills.capacity > 0 && list[0] && list[0]->used && list[0]->skill)
        snprintf(self_seen[1], sizeof self_seen[1], "{%s}", list[0]->skill->name ? list[0]->skill->name : "-");
}

// The windows the module drew in its last frames, read from its panel registry
// (fourth in its pointer table; read only): what a shot should show.
void print_drawn(const char* shot) {
    panel_registry* registry = NULL;
    main_state* module = NULL;
    memcpy(&registry, image_end() - 100 + 3 * sizeof(void*), sizeof registry);
    memcpy(&module, image_end() - 100, sizeof module);
    if (!registry || !registry->records || !module) return;
    out("shot %s windows:", shot);
    for (pool_block* b = registry->records->oldest; b; b = b->newer)
        for (uint32_t i = 0; i < b->count; i++) {
            panel_record* r = (panel_record*)(b->slots + (uint64_t)i * b->slot_size);
            if (!b->used[i] || !r->enabled || !r->name || r->last_frame + 3 < module->frame_count || !r->visible)
                continue;
            // Numbered windows show on an ordinary map by their second byte.
            bool numbered = !strncmp(r->name, "chcli", 5) || !strncmp(r->name, "bufftable", 9);
            if (numbered && !((const uint8_t*)&r->visible)[1]) continue;
            // The title as shown: up to its ImGui id.
            const char* title = r->title ? r->title : "";
            const char* id = strstr(title, "###");
            out(" %s/%X[%.*s](%.0f,%.0f %.0fx%.0f)", r->name, (unsigned)r->visible,
                (int)(id ? id - title : (ptrdiff_t)strlen(title)), title, r->pos[0], r->pos[1], r->size[0], r->size[1]);
            // The squad windows: the member of the first of their rows as kept (not as sorted).
            const agent_record* first = NULL;
            if (!strncmp(r->name, "chcli", 5) && r->state && r->state_size >= sizeof(areastats_state)) {
                const areastats_state* st = (const areastats_state*)r->state;
                if (st->row_count) first = st->agents[0];
            } else if (!strncmp(r->name, "bufftable", 9) && r->state && r->state_size >= sizeof(areabuffs_state)) {
                const areabuffs_state* st = (const areabuffs_state*)r->state;
                if (st->results && st->result_count) first = st->results[0].agent;
            }
            if (first) out("{%s}", first->name);
            if (!strcmp(r->name, "dps")) out("%s", self_seen[0]);
            if (!strcmp(r->name, "skills")) out("%s", self_seen[1]);
        }
    out("\n");
}


LPARAM at(int x, int y) { return MAKELPARAM(x, y); }

// One step of the current line; true when the line is done. Presses and
// releases come a few frames apart, as a hand makes them.
bool play(const line& l, uint32_t now) {
    HWND w = ga_game_window();
    switch (l.what) {
    case verb_fight:
        return fight_time_ms() >= (uint32_t)l.a;
    case verb_outcome:
        return fight_shot_due != 0;
    case verb_key:
        if (phase == 0) PostMessageW(w, WM_KEYDOWN, (WPARAM)l.a, 1);
        else PostMessageW(w, WM_KEYUP, (WPARAM)l.a, 1 | 0xC0000000);
        break;
    case verb_move:
        PostMessageW(w, WM_MOUSEMOVE, 0, at(l.a, l.b));
        resume_ms = now + 100;
        return true;
    case verb_click:
    case verb_rclick: {
        bool left = l.what == verb_click;
        if (phase == 0) PostMessageW(w, WM_MOUSEMOVE, 0, at(l.a, l.b));
        else if (phase == 1)
            PostMessageW(w, left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, left ? MK_LBUTTON : MK_RBUTTON, at(l.a, l.b));
        else PostMessageW(w, left ? WM_LBUTTONUP : WM_RBUTTONUP, 0, at(l.a, l.b));
        resume_ms = now + 80;
        if (++phase < 3) return false;
        phase = 0;
        resume_ms = now + 300;
        return true;
    }
    case verb_wheel:
        PostMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, (short)(l.a * WHEEL_DELTA)), 0);
        resume_ms = now + 200;
        return true;
    case verb_state:
        standin_game_state((uint32_t)l.a);
        resume_ms = now + 100;
        return true;
    case verb_target:
        ga_target((uint16_t)l.a);
        resume_ms = now + 100;
        return true;
    case verb_wait:
        resume_ms = now + (uint32_t)l.a;
        return true;
    case verb_shot:
        if (phase == 0) {
            _snwprintf(shot_path, MAX_PATH + 79, L"%ls\\%hs.png", shots_folder, l.name);
            shot_due = 1;
            phase = 1;
            return false;
        }
        if (shot_due) return false;
        print_drawn(l.name);
        phase = 0;
        return true;
    }
    resume_ms = now + 80;
    if (++phase < 2) return false;
    phase = 0;
    resume_ms = now + 400;
    return true;
}

}  // namespace

bool shots_option(int argc, wchar_t** argv, int* i) {
    if (wcscmp(argv[*i], L"--shots") || *i + 2 >= argc) return false;
    shots_folder = argv[++*i];
    script_path = argv[++*i];
    fight_wanted = true;
    return true;
}

void shots_settings() {
    if (!shots_folder) return;
    wchar_t path[MAX_PATH + 64];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    while (n && path[n - 1] != L'\\') n--;
    _snwprintf(path + n, MAX_PATH + 63 - n, L"addons\\zeqfal\\zeqfal.ini");
    // No modifiers: a key alone opens its window. F1 to F8 the Area Stats panels,
    // F9 to F12 the Area Buffs ones, D Self Stats, K Self Skills, M Metrics.
    WritePrivateProfileStringW(L"keys", L"global_mod1", L"0", path);
    WritePrivateProfileStringW(L"keys", L"global_mod2", L"0", path);
    for (int k = 0; k < 8; k++) {
        wchar_t key[24], value[8];
        swprintf(key, 24, L"global_chcli%de", k + 1);
        swprintf(value, 8, L"%d", VK_F1 + k);
        WritePrivateProfileStringW(L"keys", key, value, path);
    }
    for (int k = 0; k < 4; k++) {
        wchar_t key[24], value[8];
        swprintf(key, 24, L"global_buffs%de", k + 1);
        swprintf(value, 8, L"%d", VK_F9 + k);
        WritePrivateProfileStringW(L"keys", key, value, path);
    }
    WritePrivateProfileStringW(L"keys", L"global_selfstats", L"68", path);
    WritePrivateProfileStringW(L"keys", L"global_selfskills", L"75", path);
    WritePrivateProfileStringW(L"keys", L"global_metrics", L"77", path);
    // The game's frame rate and ping, for the Metrics window to show.
    g_world.framerate = 60;
    g_world.ping = 42;
    // The windows the fight keeps open are closed until the script opens them.
    WritePrivateProfileStringW(L"panel_bufftable0", L"visible", L"0", path);
    WritePrivateProfileStringW(L"panel_squad", L"visible", L"0", path);
    // The player's translation file names a plain-http update address, which the module
    // refuses with an error: the error window opens at start.
    _snwprintf(path + n, MAX_PATH + 63 - n, L"addons\\zeqfal\\zeqfal_lang.ini");
    WritePrivateProfileStringW(L"lang", L"url", L"http://translations.invalid/zeqfal_lang.ini", path);
}

void shots_frame() {
    if (!shots_folder) return;
    if (next_line < 0) {
        if (!loaded) load();
        next_line = 0;
        resume_ms = ga_now_ms();
    }
    uint32_t now = ga_now_ms();
    if (next_line >= line_count || (int32_t)(now - resume_ms) < 0) return;
    if (play(lines[next_line], now)) {
        next_line++;
        if (next_line == line_count) out("shots: script done\n");
    }
}

bool shots_running() { return shots_folder && (next_line < 0 || next_line < line_count); }

void shots_present(bool (*save)(const wchar_t* path)) {
    if (!shot_due) return;
    bool ok = save(shot_path);
    note_self_windows();
    out("shot %ls %s\n", shot_path, ok ? "saved" : "failed");
    shot_due = 0;
}
