/*
 * Checks the combat-log writer by building fights by hand and comparing the files, folders and
 * messages it produces with expectations worked out separately here. A fight becomes a
 * heap-allocated job, which a test passes straight to cblg_write or cblg_open_file, or to
 * cblg_writer_thread. The fixture points g_cblg_links at small functions that read one model
 * through s_model, so both must stay in place until a writer thread has finished. Results are
 * compared byte for byte with hand-laid records, or run through an external Python reader whose
 * text answer is parsed back into structs.
 */
#include "combat/cblg.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "fixtures/logs/capture.h"
#include "game/game_addr.h"
#include "host/clock.h"
#include "host/main_state.h"
#include "support/child.h"
#include "world/world.h"

namespace {

// ---- the combat model as the writer sees it ----

constexpr uint32_t skill_buff = 5;       // a buff with formula entries
constexpr uint32_t skill_strike = 40;    // a skill with two timings
// SetUp writes the value kinds of the formula entries relative to this number, and sm_base_code
// reports it to the writer, so both sides move together if it changes.
constexpr uint32_t base_code = 1000;     // formula base code B

// Everything the link functions answer with. The fixture owns one per test, so a test may change
// any field before it starts the writer and the next test begins from these defaults again.
struct model_standin {
    uint32_t skill_count = 1000;
    uint32_t wvw = 0;
    uint32_t special[10] = {1, 0, 7, 8};
    uint32_t params[20] = {};
    uint32_t formulas[6][16] = {};
    uint64_t buff_def = 0, strike_def = 0, timings = 0;
    // Returned by sm_name_text whatever record is asked for, because make_job leaves target_name
    // null. Tests rename the target by changing this string.
    std::string target = "Vale Guardian";
    std::string long_name;
};
// The links are plain function pointers with no context argument, so the model has to be reached
// through a global. SetUp sets it and TearDown clears it.
model_standin* s_model;

uint32_t sm_skill_count() { return s_model->skill_count; }
// For other ids out is left as the caller prepared it. The byte-for-byte test then expects the
// id's decimal digits as the name and a record 32 that holds nothing but the skill id.
void sm_skill_get(uint32_t id, cblg_skill_info* out)
{
    if (id == skill_buff) {
        out->name = "Might";
        out->content = s_model->buff_def;
        out->formulas = &s_model->formulas[0][0];
        out->formula_count = 6;
        out->special_a = 1;
        out->buff_type = 7;
        out->category = 2;
        out->stacking_kind = 1;
    } else if (id == skill_strike) {
        out->name = "Fireball";
        out->content = s_model->strike_def;
        out->timing_data = s_model->timings;
        out->range = 900.0f;
    } else if (id == 717) {
        // The pointer is into the model's own string and lasts only while long_name is not
        // changed.
        out->name = s_model->long_name.c_str();
    }
}
// Modes as on an ordinary map with no destination: 0, 1 and 4 pass.
uint32_t sm_mode_met(uint32_t mode) { return mode == 0 || mode == 1 || mode == 4; }
uint32_t sm_base_code() { return base_code; }
uint32_t sm_special(uint32_t i) { return i < 10 ? s_model->special[i] : 0; }
uint32_t sm_param(uint32_t i) { return i < 20 ? s_model->params[i] : 0; }
// The two counts lie above the ids the small fight uses, 39100 for kind 180 and 3456 for kind 289,
// so both entries are within range.
uint32_t sm_kind180_count() { return 39200; }
uint32_t sm_kind289_count() { return 3500; }
float sm_kind180_duration(uint32_t id) { return id == 39100 ? 2.5f : 0.0f; }
uint32_t sm_wvw() { return s_model->wvw; }
const char* sm_name_text(const name_record*) { return s_model->target.c_str(); }

// Copies the bits instead of converting the number, so 0.5f gives 0x3F000000 and not 0.
uint32_t f32_bits(float v) { uint32_t b; memcpy(&b, &v, 4); return b; }

// ---- fights built by hand ----

log_agent_entry agent(uint64_t id, uint32_t code, uint32_t elite, std::vector<int16_t> words,
                      std::vector<std::string> names, uint8_t squad)
{
    log_agent_entry a = {};
    a.unique_id = id;
    a.code = code;
    a.elite = elite;
    // This order is the one in which the words stand in the file. A shorter list leaves the
    // remaining words at 0.
    int16_t* w[6] = {&a.toughness, &a.concentration, &a.healing, &a.size_a, &a.condition, &a.size_b};
    for (size_t i = 0; i < 6 && i < words.size(); ++i) *w[i] = words[i];
    size_t at = 0;
    for (const std::string& n : names) {
        // The names lie back to back, each with its own NUL: "Ann", "ann.1234" and "3" take 4 + 9
        // + 2 = 15 bytes. The caller must keep the total within the field.
        memcpy(a.names + at, n.c_str(), n.size() + 1);
        at += n.size() + 1;
    }
    a.squad = squad;
    return a;
}

// The category belongs to the queue entry and not to the 64-byte event, so it steers the writer
// but never shows up in the file. Both hold flags start at 0, which means the event is written
// unconditionally.
queued_event event(uint64_t time, uint8_t statechange, uint8_t category, uint64_t src, uint64_t dst,
                   int32_t value, uint32_t skill)
{
    queued_event s = {};
    s.ev.time = time;
    s.ev.statechange = statechange;
    s.category = category;
    s.ev.src_id = src;
    s.ev.dst_id = dst;
    s.ev.value = value;
    s.ev.skill = skill;
    return s;
}

// not_for_log alone drops the event. With keep_in_log set, whatever not_for_log says, the event is
// written only if it has no sides at all or one of its sides is a listed agent.
queued_event flagged(queued_event s, uint8_t not_for_log, uint8_t keep_in_log)
{
    s.not_for_log = not_for_log;
    s.keep_in_log = keep_in_log;
    return s;
}

// The default species equals the code of agent 2002 in small_fight and the number in boss_folder,
// so a change has to be made in all three places.
struct fight {
    std::vector<log_agent_entry> agents;
    std::vector<queued_event> events;
    uint32_t species = 16088;
    uint32_t run_on = 0;
};

// The job as the fight's end builds it.
log_writer_context* make_job(const fight& f, int64_t time)
{
    // The caller owns the job. Tests that call the writer's functions directly release it with
    // cblg_job_free; a job given to cblg_writer_thread is freed by that thread and must not be
    // touched afterwards.
    auto* job = (log_writer_context*)heap_alloc(sizeof(log_writer_context));
    job->time = time;
    job->species = f.species;
    job->run_on_species = f.run_on;
    job->events = combat_pool_new(512, sizeof(queued_event));
    for (const queued_event& e : f.events) pool_take(job->events, &e);
    job->agents = combat_pool_new(64, sizeof(log_agent_entry));
    for (const log_agent_entry& a : f.agents) pool_take(job->agents, &a);
    job->target_name = nullptr;   // the stand-in gives the text
    // The sizes are in bytes: 768 hold 384 wide characters, hence the copies of at most 383
    // elsewhere, and 520 hold the 260 characters of MAX_PATH.
    job->player_folder = (wchar_t*)heap_alloc(768);
    job->guild_folder = (wchar_t*)heap_alloc(768);
    job->path = (wchar_t*)heap_alloc(520);
    // The larger-fight test checks that this same value arrives as the world's thread-init
    // argument.
    job->game_context = g_world.game_context;
    return job;
}

// Blocks until the thread ends, so files and ring messages can be checked as soon as it returns. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void run_writer(log_writer_context* job)
{
    HANDLE t = CreateThread(NULL, 0, cblg_writer_thread, job, 0, NULL);
    ASSERT_NE(t, (HANDLE)NULL);
    ASSERT_EQ(WaitForSingleObject(t, 120000), WAIT_OBJECT_0);
    CloseHandle(t);
}

// Uses local time, so the expected names follow the machine's time zone. In UTC 1741987805 gives
// 20250314-213005.
std::string stamp_of(int64_t time)
{
    time_t when = (time_t)time;
    char text[32] = {};
    strftime(text, sizeof text, "%Y%m%d-%H%M%S", localtime(&when));
    return text;
}

// A length of -1 makes the count include the NUL, hence n - 1 characters; the second call writes
// that NUL over the string's own terminator. A failed conversion returns 0 and ends as an empty
// string.
std::string narrow(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, NULL, 0, NULL, NULL);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, NULL, NULL);
    return out;
}

// The reverse of narrow, with the same counting of the terminator.
std::wstring wide(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, NULL, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}

// ---- the independent reader (tests/fixtures/cblg/cblg_read.py) ----

struct read_agent {
    // The fields are filled in the order the reader prints them on an "agent" line.
    uint64_t id;
    uint32_t code, elite;
    int words[6];
    int squad, hostile;
    // Each is read with >>, so it is a single token that ends at white space.
    std::string name, account, subgroup;
};

// The -1 defaults tell a line that never came from a real 0. The tests look at errors first, since
// read_file puts every failure of its own there too.
struct reader_output {
    bool done = false;
    std::vector<std::string> errors;
    std::string zip_name;
    uint64_t zip_size = 0;
    // Expected to be 1 when a raw file was passed along and the archive's entry equals it.
    int zip_same = -1;
    std::string magic, date;
    int revision = -1;
    uint32_t species = 0;
    std::vector<read_agent> agents;
    std::vector<std::pair<uint32_t, std::string>> skills;
    std::vector<combat_event> events;
    // The number of recorded events, and therefore the index in events at which the records made
    // by the writer begin.
    long appended = -1;
};

// A folder under /tmp, which the Linux reader reaches by its Unix path.
struct unix_dir {
    // The same folder under two names. Pass it by reference: a copy would delete the folder when
    // it is destroyed.
    std::string unix_path;
    std::wstring path;
    unix_dir()
    {
        static LONG serial;
        // Process id, tick count and a counter together keep folders apart between parallel runs,
        // repeated runs and fixtures of one run.
        unix_path = "/tmp/zeqfal-cblg-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(GetTickCount()) + "-" + std::to_string(InterlockedIncrement(&serial));
        // Under Wine drive Z: is the Unix root, so /tmp/x becomes Z:\tmp\x.
        path = L"Z:" + wide(unix_path);
        std::replace(path.begin(), path.end(), L'/', L'\\');
        CreateDirectoryW(path.c_str(), NULL);
    }
    ~unix_dir() { dir_remove(path); }
};

combat_event parse_event(std::istringstream& in)
{
    // An event arrives as 24 numbers in field order. The fourth and fifth are signed and go
    // through s, so v[3] and v[4] stay unused and the loop starts again at 5.
    unsigned long long v[24] = {};
    long long s[2] = {};
    in >> v[0] >> v[1] >> v[2] >> s[0] >> s[1];
    for (int i = 5; i < 24; ++i) in >> v[i];
    combat_event e = {};
    e.time = v[0];
    e.src_id = v[1];
    e.dst_id = v[2];
    e.value = (int32_t)s[0];
    e.buff_damage = (int32_t)s[1];
    e.overstack = (uint32_t)v[5];
    e.skill = (uint32_t)v[6];
    e.src_instance = (uint16_t)v[7];
    e.dst_instance = (uint16_t)v[8];
    e.src_master_instance = (uint16_t)v[9];
    e.dst_master_instance = (uint16_t)v[10];
    // Fills twelve one-byte fields through a pointer to the first, so they must stay adjacent in
    // combat_event and in the order the reader prints them.
    uint8_t* bytes = &e.iff;
    for (int i = 0; i < 12; ++i) bytes[i] = (uint8_t)v[11 + i];
    e.extra = (uint32_t)v[23];
    return e;
}

// Copies the file to a plain name in the folder and runs the reader on it.
reader_output read_file(const unix_dir& dir, const std::wstring& file, const std::wstring& raw = L"")
{
    static LONG serial;
    // Each call gets its own input, raw and output names, so a second read in the same folder
    // cannot pick up the answer of the first.
    const std::string n = std::to_string(InterlockedIncrement(&serial));
    reader_output r;
    // The command line below is not quoted, so a path such as "Vale Guardian (16088)" would be
    // split at its spaces. The copy's name has none.
    const std::wstring input = dir.path + L"\\input-" + wide(n);
    if (!CopyFileW(file.c_str(), input.c_str(), FALSE)) {
        r.errors.push_back("cannot copy " + narrow(file));
        return r;
    }
    // start.exe /unix lets a Wine process run a Linux program. ZEQFAL_PYTHON in the environment
    // replaces the default interpreter, and the arguments are the script, the input, the output
    // and, if given, the raw file to compare with.
    std::string command = std::string("start.exe /unix ") +
                          (getenv("ZEQFAL_PYTHON") ? getenv("ZEQFAL_PYTHON") : "/usr/bin/python3") +
                          " " ZEQFAL_SOURCE_DIR "/tests/fixtures/cblg/cblg_read.py " + dir.unix_path +
                          "/input-" + n + " " + dir.unix_path + "/output-" + n;
    if (!raw.empty()) {
        CopyFileW(raw.c_str(), (dir.path + L"\\raw-" + wide(n)).c_str(), FALSE);
        command += " " + dir.unix_path + "/raw-" + n;
    }
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring line = wide(command);
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        r.errors.push_back("cannot run start.exe /unix");
        return r;
    }
    // This waits for start.exe, which can end before the reader does. The loop below therefore
    // polls for the output file, at most 6000 times 20 ms, or two minutes.
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::wstring output = dir.path + L"\\output-" + wide(n);
    std::string text;
    for (int waited = 0; waited < 120000 && !file_exists(output); waited += 20) Sleep(20);
    text = file_read(output);

    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream in(l);
        std::string tag;
        in >> tag;
        if (tag == "done") r.done = true;
        else if (tag == "error") r.errors.push_back(l);
        else if (tag == "zip") in >> r.zip_name >> r.zip_size >> r.zip_same;
        else if (tag == "header") in >> r.magic >> r.date >> r.revision >> r.species;
        else if (tag == "appended") in >> r.appended;
        else if (tag == "skill") {
            uint32_t id = 0;
            in >> id;
            std::string name;
            // getline keeps the blank after the id, which substr(1) removes. Reading the rest of
            // the line this way lets a skill name contain spaces.
            std::getline(in, name);
            r.skills.push_back({id, name.empty() ? name : name.substr(1)});
        } else if (tag == "agent") {
            read_agent a = {};
            in >> a.id >> a.code >> a.elite;
            for (int& w : a.words) in >> w;
            in >> a.squad >> a.hostile >> a.name >> a.account >> a.subgroup;
            r.agents.push_back(a);
        } else if (tag == "event") {
            // The index is read only to step over it; the events keep the order of their lines.
            long index = 0;
            in >> index;
            r.events.push_back(parse_event(in));
        }
    }
    // Without the closing "done" line the answer is missing or cut short, and the text received so
    // far goes into the error to help find out why.
    if (!r.done) r.errors.push_back("the reader gave no complete answer: " + text);
    return r;
}

bool write_file(const std::wstring& path, const std::string& data)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &done, NULL);
    CloseHandle(h);
    // A short write counts as a failure, too.
    return ok && done == data.size();
}

// The file system promises no order, so the names are sorted to make them comparable with a fixed
// list. A folder that does not exist gives an empty list.
std::vector<std::wstring> files_in(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..")) names.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// ---- expected bytes, written from the file layout ----

struct bytes {
    // Collects the expected file front to back. Integers are appended in the host's byte order,
    // which on Windows is little-endian, the order the file uses.
    std::string b;
    void raw(const void* p, size_t n) { b.append((const char*)p, n); }
    void u8(uint8_t v) { raw(&v, 1); }
    void u16(uint16_t v) { raw(&v, 2); }
    void i16(int16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    // resize pads with NULs up to the width but also cuts longer text, so expected names must be
    // shortened correctly before they come here.
    void text(const std::string& t, size_t width)
    {
        std::string padded = t;
        padded.resize(width, '\0');
        b += padded;
    }
};

struct rec {
    // One 64-byte record in the layout of combat_event, with the skill at offset 36 and the
    // statechange at 56. The writer reuses the other offsets with a different meaning per
    // statechange, so they are set by number.
    uint8_t b[64] = {};
    rec(uint8_t statechange, uint32_t skill)
    {
        b[56] = statechange;
        u32(36, skill);
    }
    // Returning the record allows chains on a temporary; push_back copies it before the temporary
    // ends. An offset plus the value's size must stay within 64.
    rec& u8(int off, uint8_t v) { b[off] = v; return *this; }
    rec& u16(int off, uint16_t v) { memcpy(b + off, &v, 2); return *this; }
    rec& u32(int off, uint32_t v) { memcpy(b + off, &v, 4); return *this; }
    rec& u64(int off, uint64_t v) { memcpy(b + off, &v, 8); return *this; }
    rec& f32(int off, float v) { memcpy(b + off, &v, 4); return *this; }
};

// Returns the shorter length when one string is the start of the other, so the sizes have to be
// compared first.
size_t first_difference(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

// Members are built in order of declaration: the buffers build, docs and custom come before the
// scoped values that hand their addresses to g_main.
struct Cblg : ::testing::Test {
    model_standin model;
    cblg_model_links saved_links = g_cblg_links;
    // The first eight characters, 20250101, are expected as the date in the file header.
    char build[32] = "20250101.213005-556-x64";
    wchar_t docs[384] = {};
    wchar_t custom[384] = {};
    unix_dir dir;
    log_capture text_log;
    message_log* log = test_msglog();
    scoped_value<char*> keep_build{&g_main.build, build};
    scoped_value<wchar_t*> keep_docs{&g_main.docs_dir, docs};
    scoped_value<wchar_t*> keep_custom{&g_main.boss_encounter_path_w, custom};
    // With only this switch on, logs go to the folder that boss_folder names.
    scoped_value<uint32_t> keep_npc{&g_main.boss_encounter_npc_dirs, 1};
    scoped_value<uint32_t> keep_player{&g_main.boss_encounter_player_dirs, 0};
    scoped_value<uint32_t> keep_guild{&g_main.boss_encounter_guild_dirs, 0};
    scoped_value<uint32_t> keep_suppressed{&g_main.events_suppressed, 0};
    scoped_value<uint32_t> keep_misses{&g_main.pattern_misses_optional, 0};
    scoped_value<uint32_t> keep_clock{&g_main.clock_not_invariant, 0};
    scoped_value<uint32_t> keep_log_suppressed{&g_main.log_suppressed, 0};
    // The server said 700000000 (seconds since 2001) at game clock 5000, and the clock stands.
    scoped_value<uint32_t> keep_server_base{&g_main.server_time_base, 700000000};
    scoped_value<uint64_t> keep_server_taken{&g_main.server_time_taken, 5000};
    scoped_value<uint32_t (*)()> keep_game_clock{&clock_ms_source, +[]() -> uint32_t { return 5000; }};
    scoped_value<uint32_t> keep_delay{&pool_destroy_delay_ms, 1};
    uint64_t heap_blocks_at_start = 0;

    void SetUp() override
    {
        heap_blocks_at_start = heap_stats.blocks;
        s_model = &model;
        world_start(&g_game_addr);
        // The functions are matched to the struct's fields by position, so their order here must
        // follow the declaration of cblg_model_links.
        g_cblg_links = {sm_skill_count, sm_skill_get, sm_mode_met, sm_base_code, sm_special, sm_param,
                        sm_kind180_count, sm_kind289_count, sm_kind180_duration, sm_wvw, sm_name_text};
        // wcsncpy adds no terminator when the text fills the count. Stopping at 383 leaves the
        // last of the 384 zeroed characters as the end.
        wcsncpy(docs, dir.path.c_str(), 383);
        model.params[15] = 5;   // [13] stays 0: the simulation is incomplete

        // The buff: class 3, stack limit 25. The strike: base 300, values 1.5 and 2.5,
        // mode table whose second word is -20, two timings.
        auto* buff_detail = world_new<world_buff_detail>();
        buff_detail->stack_limit = 25;
        buff_detail->buff_class = 3;
        auto* buff = world_new<world_skill_def>();
        buff->is_buff = 1;
        buff->detail = world_addr(buff_detail);
        model.buff_def = world_addr(buff);
        auto* table = (int32_t*)world_alloc(8);
        // Used only on a World versus World map: with model.wvw at 1 the strike's base comes out
        // as -20 instead of 300.
        table[1] = -20;
        auto* strike_detail = world_new<world_skill_detail>();
        strike_detail->base_value = 300;
        strike_detail->value_a = 1.5f;
        strike_detail->value_b = 2.5f;
        strike_detail->mode_table = world_addr(table);
        auto* strike = world_new<world_skill_def>();
        strike->detail = world_addr(strike_detail);
        model.strike_def = world_addr(strike);
        auto* entries = (world_timing_entry*)world_alloc(2 * sizeof(world_timing_entry));
        entries[0].kind = 0;
        entries[0].ms = 250;
        entries[1].kind = 1;
        entries[1].ms = 600;
        auto* data = world_new<world_skill_data>();
        // Must equal the number of entries allocated above. Each entry becomes one record 33.
        data->timing_count = 2;
        data->timings = world_addr(entries);
        model.timings = world_addr(data);

        // Formula entries: words 0-2, 3-5 (f32 bits), 6 mode, 8-11, 12 value, 13 value kind.
        const uint32_t half = f32_bits(0.5f), quarter = f32_bits(1.25f), minus2 = f32_bits(-2.0f);
        // Six entries give five records, since mode 3 is refused by sm_mode_met. The last word
        // decides how word 12 is stored: under base_code + 13 the value (uint32_t)-5 becomes
        // -5.0f, under base_code + 4 the 7 becomes 7.0f, under base_code + 6 the bits 0x3F800000
        // go in unchanged, and under base_code + 1 no value is written.
        const uint32_t f[6][16] = {
            {4, 8, 0, half, quarter, minus2, 0, 0, 0, 0, 0, 0, 150, 63},
            {0xFFFFFFFF, 3, 2, 0, 0, 0, 1, 0, 1234, 0, 42, 43, (uint32_t)-5, base_code + 13},
            {1, 2, 3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 77, base_code + 6},   // mode not met: left out
            {7, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0x3F800000, base_code + 6},
            {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, base_code + 4},
            {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, base_code + 1},   // other codes: nothing
        };
        memcpy(model.formulas, f, sizeof f);
        // One byte plus 22 characters of three bytes make 67, more than the 64-byte name field, so
        // the writer has to cut, and a cut at a fixed byte could split a character.
        model.long_name = "a";
        for (int i = 0; i < 22; ++i) model.long_name += "\xE9\xBE\x8D";   // U+9F8D, 3 bytes

        // Content entries of kinds 180 and 289 with recognisable first bytes.
        auto* e180 = world_new<world_kind180_entry>();
        // The bytes 0x10 to 0x1F are expected at offsets 8 to 23 of the content record. The rising
        // values would reveal a shifted or reversed copy.
        for (int i = 0; i < 16; ++i) ((uint8_t*)e180)[i] = (uint8_t)(0x10 + i);
        e180->value = 777;
        world_content_add(180, 39100, e180);
        auto* e289 = world_new<world_u16_3e>();
        for (int i = 0; i < 16; ++i) ((uint8_t*)e289)[i] = (uint8_t)(0x20 + i);
        e289->value3e = 4242;
        world_content_add(289, 3456, e289);
    }
    void TearDown() override
    {
        // A writer thread reports its file before it frees the job: let it finish while
        // the short destroy delay still holds, so its frees fall in no later test.
        for (uint32_t waited = 0; heap_stats.blocks > heap_blocks_at_start && waited < 10000; waited += 10) Sleep(10);
        // The links go back only after the wait above, because a writer that is still running
        // calls through them.
        g_cblg_links = saved_links;
        s_model = nullptr;
    }

    // Fits only targets that need no cleaning, since the name is used as it stands, and only the
    // default species.
    std::wstring boss_folder() const
    {
        return dir.path + L"\\zeqfal.cbtlogs\\" + wide(model.target) + L" (16088)";
    }
};

// Three agents, the listed skills, and a dozen events of every handling.
fight small_fight()
{
    fight f;
    f.run_on = 17154;
    f.agents = {
        agent(2000, 2, 18, {700, 600, 600, 95, 0, 40}, {"Ann", "ann.1234", "3"}, 2),
        agent(2001, 6, 0, {1000, 1000, 900, 100, 0, 41}, {"Bo", ":.0000", "1"}, 2),
        agent(2002, 16088, log_agent_elite_none, {2500, 0, 800, 300, 800, 120}, {"Vale Guardian"}, 0),
    };
    // The instance ids and iff are set so that the byte comparison also covers fields that the
    // event helper leaves at 0.
    queued_event hit = event(1003, 0, 7, 2000, 2002, 1234, skill_strike);
    hit.ev.src_instance = 11;
    hit.ev.dst_instance = 33;
    hit.ev.iff = 1;
    queued_event apply = event(1004, 0, 4, 2001, 2000, 5000, skill_buff);
    apply.ev.buff = 1;
    apply.ev.extra = 77;
    queued_event initial = event(1005, 18, 1, 2001, 2000, 8000, skill_buff);
    initial.ev.buff = 18;
    // The value 3456 is the id of the kind 289 entry added in SetUp; this event is the reason its
    // content record is expected.
    queued_event tag = event(1010, 37, 1, 2002, 0, 3456, 0);
    tag.ev.buff = 2;
    f.events = {
        event(1000, 9, 0, 0x71657A, 3, 1700000000, 0),
        event(1001, 13, 0, 2000, 0, 0, 0),
        event(1002, 22, 0, 2000, 0, 9, 0),
        hit,
        apply,
        initial,
        flagged(event(1006, 8, 1, 2002, 9000, 0, 77), 0, 1),   // held, its source is listed
        flagged(event(1007, 19, 1, 5555, 123, 0, 0), 0, 1),     // held, neither side listed
        flagged(event(1008, 48, 1, 2000, 0, 0, 0), 1, 0),       // never for the log
        event(1009, 51, 1, 2000, 0, 0, 39100),
        tag,
        flagged(event(1011, 4, 1, 0, 0, 0, 0), 1, 1),           // held, no sides at all
        event(1012, 49, 1, 7, 8, 0, 41),
    };
    return f;
}

TEST_F(Cblg, SmallFightMatchesTheFileLayoutByteForByte)
{
    // Brings out the note "missing nonessential patterns". The run-on note comes from the fight's
    // run_on, the third from params[13] being 0.
    g_main.pattern_misses_optional = 1;
    fight f = small_fight();
    log_writer_context* job = make_job(f, 1741987805);
    const std::wstring path = dir.path + L"\\golden";
    FILE* file = _wfopen(path.c_str(), L"w+b");
    ASSERT_TRUE(file);
    // The log end holds the time of writing, which cannot be known beforehand, so both clocks are
    // read before and after the call to bound it.
    const int64_t wall_before = time(nullptr);
    const uint64_t ms_before = GetTickCount64();
    uint64_t end = cblg_write(file, job);
    const uint64_t ms_after = GetTickCount64();
    const int64_t wall_after = time(nullptr);
    // Closing flushes the buffered data, which has to happen before the file is read back by name.
    fclose(file);
    cblg_job_free(job);
    std::string actual = file_read(path);
    EXPECT_EQ(end, actual.size());

    bytes x;
    // The header takes 12 + 1 + 2 + 1 + 4 = 20 bytes. Three agents of 96 bytes follow, then a
    // count and 16 skills of 68 bytes, so the first event starts at 20 + 288 + 1092 = 1400.
    x.raw("CBLG20250101", 12);
    x.u8(1);
    x.u16(16088);
    x.u8(0);
    x.u32(3);
    // Players' words become 10 when the log's best (at least 9 and 71) is at most 1.5
    // times theirs, else 0: 1000/700 gives 10, 1000/600 gives 0, 900/600 (exactly 1.5)
    // gives 10, words of 0 under the floor give 0. Other characters keep their words.
    // In file order: toughness, concentration, healing, size a, condition damage, size b.
    const int16_t words[3][6] = {{10, 0, 10, 95, 0, 40}, {10, 10, 10, 100, 0, 41}, {2500, 0, 800, 300, 800, 120}};
    // The lengths are given because the text contains NULs. The literal is split before the digit,
    // as "\03" would be read as one octal character.
    const std::string names[3] = {std::string("Ann\0ann.1234\0" "3", 14), std::string("Bo\0:.0000\0" "1", 11),
                                  "Vale Guardian"};
    for (int i = 0; i < 3; ++i) {
        const log_agent_entry& a = f.agents[i];
        x.u64(a.unique_id);
        x.u32(a.code);
        x.u32(a.elite);
        for (int16_t w : words[i]) x.i16(w);
        x.text(names[i], 64);
        x.u8(i < 2 ? 2 : 0);
        x.u8(0);
        x.u16(0);
    }
    // Skills used by the events join a fixed set of ids, kept below skill_count, here 1000. Skill
    // 77 is absent because its event has category 1 and statechange 8, while 41 is listed through
    // statechange 49.
    const std::vector<uint32_t> listed = {0, 5, 40, 41, 717, 718, 719, 723, 725, 726, 736, 738, 740, 742, 861, 873};
    x.u32((uint32_t)listed.size());
    for (uint32_t id : listed) {
        x.u32(id);
        if (id == 5) x.text("Might", 64);
        else if (id == 40) x.text("Fireball", 64);
        else if (id == 717) x.text(model.long_name.substr(0, 61), 64);   // whole characters only
        else x.text(std::to_string(id), 64);
    }
    // Indexes 7 and 8 are left out: the first is held and names no listed agent, the second is
    // marked as not for the log. The held events 6 and 11 are released.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12}) x.raw(&f.events[i].ev, 64);

    std::vector<rec> appended;
    for (uint32_t id : listed) {
        if (id == skill_buff) {
            // Offset 32 holds the buff class 3 and offset 44 the stack limit 25 from SetUp.
            appended.push_back(rec(30, 5).u32(32, 3).u16(44, 25).u8(57, 1).u8(58, 1).u8(59, 2).u8(60, 1));
            rec a(31, 5);
            // Words 0 and 1 are converted to float, 4 to 4.0f and 8 to 8.0f, while words 3 to 5
            // already hold float bits and are copied unchanged.
            a.f32(0, 4.0f).f32(4, 8.0f).u32(12, f32_bits(0.5f)).u32(16, f32_bits(1.25f));
            a.u32(20, f32_bits(-2.0f)).u32(60, 2).f32(32, 150.0f);
            appended.push_back(a);
            rec b(31, 5);
            // 0xFFFFFFFF has no exact float and rounds up to 4294967296. Words 8, 10 and 11 land
            // at offsets 24, 40 and 44.
            b.f32(0, 4294967296.0f).f32(4, 3.0f).f32(8, 2.0f).f32(24, 1234.0f).f32(40, 42.0f).f32(44, 43.0f);
            b.f32(32, -5.0f).u32(60, 1);
            appended.push_back(b);
            appended.push_back(rec(31, 5).f32(0, 7.0f).u32(32, 0x3F800000).u32(60, 1));
            appended.push_back(rec(31, 5).f32(0, 9.0f).f32(32, 7.0f).u32(60, 1));
            appended.push_back(rec(31, 5).f32(0, 11.0f));
        } else if (id == skill_strike) {
            appended.push_back(rec(32, 40).f32(0, 300.0f).f32(4, 1.5f).f32(8, 2.5f).f32(12, 900.0f));
            appended.push_back(rec(33, 40).u64(8, 0).u64(16, 250));
            appended.push_back(rec(33, 40).u64(8, 1).u64(16, 600));
        } else {
            appended.push_back(rec(32, id));
        }
    }
    rec content180(46, 39100);
    for (int i = 0; i < 16; ++i) content180.u8(8 + i, (uint8_t)(0x10 + i));
    content180.u16(40, 777).u32(28, f32_bits(2.5f));   // the duration as its f32 bits
    appended.push_back(content180);
    rec content289(46, 3456);
    for (int i = 0; i < 16; ++i) content289.u8(8 + i, (uint8_t)(0x20 + i));
    // Offset 32 tells the two kinds apart: 1 here, 0 in the kind 180 record above.
    content289.u32(32, 1).u16(40, 4242);
    appended.push_back(content289);
    // The notes must come in this order. Text starts at offset 0, and the longest has 29
    // characters, so it ends before the skill at 36.
    for (const char* note : {"possible run-on species 17154", "missing nonessential patterns", "simulation incomplete"}) {
        rec n(36, 0);
        memcpy(n.b, note, strlen(note));
        appended.push_back(n);
    }
    for (const rec& r : appended) x.raw(r.b, 64);

    // The log-end record carries the clocks at writing time.
    rec log_end(10, 0);
    log_end.u64(8, 0x71657A).u32(24, 700000000 + 978307200);
    // Makes sure a whole record follows before the tail is read through a raw pointer.
    ASSERT_GE(actual.size(), x.b.size() + 64);
    const char* tail = actual.data() + x.b.size();
    uint64_t end_ms;
    int32_t end_wall;
    memcpy(&end_ms, tail, 8);
    memcpy(&end_wall, tail + 28, 4);
    EXPECT_GE(end_ms, ms_before - 20);   // timeGetTime and GetTickCount64 tick apart
    EXPECT_LE(end_ms, ms_after + 20);
    EXPECT_GE(end_wall, wall_before);
    EXPECT_LE(end_wall, wall_after);
    // After the range checks the measured times are copied into the expected record, so the final
    // comparison still covers every other byte of it.
    log_end.u64(0, end_ms).u32(28, (uint32_t)end_wall);
    x.raw(log_end.b, 64);

    ASSERT_EQ(actual.size(), x.b.size());
    size_t at = first_difference(actual, x.b);
    EXPECT_EQ(at, actual.size()) << "first differing byte at offset " << at;
}

TEST_F(Cblg, ArchiveHoldsExactlyTheRawBytesInOneEntry)
{
    fight f = small_fight();
    log_writer_context* job = make_job(f, 1741987805);
    const std::wstring raw = dir.path + L"\\20250314-213005";
    FILE* file = _wfopen(raw.c_str(), L"w+b");
    ASSERT_TRUE(file);
    uint64_t size = cblg_write(file, job);
    ASSERT_GT(size, 0u);
    const std::wstring archive = dir.path + L"\\packed.zip";
    // The archive is made from the still open stream, which is why it was opened for reading as
    // well as writing and is closed only afterwards.
    EXPECT_TRUE(cblg_zip(file, archive.c_str(), "20250314-213005", job->time));
    fclose(file);
    cblg_job_free(job);

    // Passing the raw file makes the reader compare it with the archive's entry and report the
    // outcome as zip_same.
    reader_output r = read_file(dir, archive, raw);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.zip_name, "20250314-213005");
    EXPECT_EQ(r.zip_size, size);
    EXPECT_EQ(r.zip_same, 1);
}

TEST_F(Cblg, WriterThreadSavesALargerFightThatAnIndependentReaderReadsBack)
{
    // Event skills run up to 69999, so some lie beyond this count and must not be listed.
    model.skill_count = 60000;
    model.wvw = 1;
    fight f;
    f.species = 16088;
    // A fixed seed builds the same fight on every run. The low bits of such a generator repeat
    // quickly, so the lowest eight are dropped.
    uint32_t state = 12345;
    auto next = [&state] { state = state * 1103515245u + 12345u; return state >> 8; };
    // The first 25 agents are players; the other 35 have no elite value, and their words must come
    // back unchanged.
    for (uint32_t i = 0; i < 60; ++i) {
        if (i < 25)
            f.agents.push_back(agent(2000 + i, 1 + i % 9, i % 3 ? 40 + i : 0,
                                     {(int16_t)(next() % 1500), (int16_t)(next() % 1500), (int16_t)(next() % 1500),
                                      90, (int16_t)(next() % 1500), 40},
                                     {"P" + std::to_string(i), "acct." + std::to_string(i), std::to_string(1 + i % 5)}, 2));
        else
            f.agents.push_back(agent(2000 + i, i % 2 ? 16000 + i : 0xFFFF0000u | (40000 + i), log_agent_elite_none,
                                     {(int16_t)i, 0, (int16_t)(2 * i), 200, (int16_t)(2 * i), 100},
                                     {"N" + std::to_string(i)}, 0));
    }
    std::set<uint64_t> ids;
    for (const log_agent_entry& a : f.agents) ids.insert(a.unique_id);

    std::vector<combat_event> written;
    std::set<uint32_t> skills = {717, 718, 719, 723, 725, 726, 736, 738, 740, 742, 861, 873, 1187, 9162, 10233,
                                 12518, 13061, 14458, 14459, 15788, 15790, 19426, 29025, 29466, 30328, 42883,
                                 43499, 44871, 51683};
    for (uint32_t i = 0; i < 20000; ++i) {
        const uint32_t kind = next() % 10;
        uint8_t statechange = kind < 5 ? 0 : (uint8_t)(1 + next() % 56);
        if (statechange >= 30 && statechange <= 33) statechange = 48;   // only the writer makes these
        // Notes and content entries are also records that the writer appends itself, so random
        // events must not look like them.
        if (statechange == 36 || statechange == 46) statechange = 48;
        const uint8_t category = statechange ? 1 : (uint8_t)(2 + next() % 10);
        // Ids run from 2000 to 2079 but only 2000 to 2059 are listed, so some held events find no
        // listed side. About one in four has no destination.
        uint64_t src = 2000 + next() % 80, dst = next() % 4 ? 2000 + next() % 80 : 0;
        uint32_t skill = next() % 70000;
        queued_event s = event(100000 + i, statechange, category, src, dst, (int32_t)(next() % 5000), skill);
        s.ev.overstack = next();
        s.ev.extra = next();
        s.ev.result = (uint8_t)next();
        // Of the eight values, 1 sets only not_for_log, 2 sets both flags, 3 sets only
        // keep_in_log, and the rest leave the event plain.
        const uint32_t hold = next() % 8;
        s.not_for_log = hold == 1 || hold == 2;
        s.keep_in_log = hold == 2 || hold == 3;
        // Half of these lose both sides, which must release them without any listed agent.
        if (hold == 3 && next() % 2) s.ev.src_id = s.ev.dst_id = 0;
        f.events.push_back(s);

        // Restates the writer's rule for held events separately, so that written is the exact
        // sequence expected in the file.
        const bool released = s.keep_in_log && ((!s.ev.src_id && !s.ev.dst_id) || ids.count(s.ev.src_id) ||
                                                ids.count(s.ev.dst_id));
        if (released || (!s.not_for_log && !s.keep_in_log)) written.push_back(s.ev);
        // A skill is listed even when its event is left out of the log, so this does not depend on
        // released.
        if ((category != 1 || statechange == 18 || statechange == 49) && skill < 60000) skills.insert(skill);
    }
    skills.insert(0);
    skills.insert(skill_strike);
    // Guarantees that the strike is in use for the per-mode check at the end and brings the total
    // to 20001 events.
    f.events.push_back(event(300000, 0, 7, 2000, 2001, 99, skill_strike));
    written.push_back(f.events.back().ev);

    const std::vector<uint32_t> listed(skills.begin(), skills.end());
    log_writer_context* job = make_job(f, 1741987806);
    const uint32_t world_calls_before = g_world.untimely_calls.load();
    ring_cursors before(log);
    run_writer(job);
    ring_cursors after(log);
    EXPECT_EQ(g_world.thread_init_arg, g_world.game_context);
    EXPECT_EQ(g_world.untimely_calls.load(), world_calls_before);

    const std::string stamp = stamp_of(1741987806);
    // The archive must be the only file left, with the raw log and any temporary file gone.
    EXPECT_EQ(files_in(boss_folder()), std::vector<std::wstring>{wide(stamp) + L".zcblg"});
    EXPECT_EQ(after.adds_since(before, 3, log), 2u);
    EXPECT_EQ(after.adds_since(before, 9, log), 0u);
    msglog_entry* saved = newest_entry(log, 3);
    // Messages are cut at msglog_text_max, and the folder's length varies from run to run, so the
    // expected text is cut in the same way.
    const std::string saved_text = "cblg: <c=#60FF60>" + narrow(boss_folder()) + "\\" + stamp + ".zcblg saved</c>";
    EXPECT_STREQ(saved->text, saved_text.substr(0, msglog_text_max).c_str());
    // Steps from the newest entry to the one before it: the fight is announced first, the saved
    // file after that.
    msglog_entry* logged = (msglog_entry*)ring_step_back(log->rings[3], saved, saved);
    ASSERT_TRUE(logged);
    EXPECT_STREQ(logged->text, "cblg: <c=#FFFF60>logged for npc: 16088</c>, agents: 60, events: 20001");

    reader_output r = read_file(dir, boss_folder() + L"\\" + wide(stamp) + L".zcblg");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.zip_name, stamp);
    EXPECT_EQ(r.magic, "CBLG");
    EXPECT_EQ(r.date, "20250101");
    EXPECT_EQ(r.revision, 1);
    EXPECT_EQ(r.species, 16088u);
    ASSERT_EQ(r.agents.size(), f.agents.size());
    for (size_t i = 0; i < f.agents.size(); ++i) {
        const log_agent_entry& a = f.agents[i];
        const read_agent& g = r.agents[i];
        EXPECT_EQ(g.id, a.unique_id);
        EXPECT_EQ(g.code, a.code);
        EXPECT_EQ(g.elite, a.elite);
        EXPECT_EQ(g.name, a.names);
        EXPECT_EQ(g.squad, a.squad);
        EXPECT_EQ(g.words[3], a.size_a);
        if (a.elite == log_agent_elite_none) {
            EXPECT_EQ(g.words[0], a.toughness);
            EXPECT_EQ(g.words[4], a.condition);
        } else {
            // Players' real attribute values must not reach the file, only the 0 or 10 that stands
            // for them. The size word checked above is kept for everyone.
            for (int w : {g.words[0], g.words[1], g.words[2], g.words[4]}) EXPECT_TRUE(w == 0 || w == 10) << w;
        }
    }
    ASSERT_EQ(r.skills.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(r.skills[i].first, listed[i]);
    ASSERT_EQ(r.appended, (long)written.size());
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_EQ(memcmp(&r.events[i], &written[i], 64), 0) << "recorded event " << i;
    // On a World versus World map the skill's value comes from its per-mode table.
    auto strike = std::find_if(r.events.begin() + r.appended, r.events.end(),
                               [](const combat_event& e) { return e.statechange == 32 && e.skill == skill_strike; });
    ASSERT_NE(strike, r.events.end());
    float base;
    // Record 32 keeps the base as a float at offset 0, where an ordinary event has its time, so
    // the bits are taken from there.
    memcpy(&base, &strike->time, 4);
    EXPECT_EQ(base, -20.0f);
}

TEST_F(Cblg, TwoFightsEndingInTheSameSecondBothSurviveBesideAnOlderArchive)
{
    model.target = ("\xC3\x86rin \xE9\xBE\x8D Warden");   // non-ASCII: "Ærin 龍 Warden"
    const int64_t when = 1741987807;
    const std::wstring stamp = wide(stamp_of(when));
    // The folder has to exist, with all its parents, before the older archive can be put into it.
    SHCreateDirectoryExW(NULL, boss_folder().c_str(), NULL);
    const std::wstring older = boss_folder() + L"\\" + stamp + L".zcblg";
    ASSERT_TRUE(write_file(older, "an archive of an earlier run"));

    log_writer_context* jobs[2] = {make_job(small_fight(), when), make_job(small_fight(), when)};
    HANDLE threads[2];
    // Both threads run at once and compete for the same name. Which of them gets -1 is left open,
    // so the results are compared as a set.
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(NULL, 0, cblg_writer_thread, jobs[i], 0, NULL);
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);

    // In sorted order '-' (0x2D) comes before '.' (0x2E), so the two new archives are at indexes 0
    // and 1 and the older one is last.
    const std::vector<std::wstring> expected = {stamp + L"-1.zcblg", stamp + L"-2.zcblg", stamp + L".zcblg"};
    ASSERT_EQ(files_in(boss_folder()), expected);
    EXPECT_EQ(file_read(older), "an archive of an earlier run");
    std::set<std::string> entries;
    for (int i = 0; i < 2; ++i) {
        reader_output r = read_file(dir, boss_folder() + L"\\" + expected[i]);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        EXPECT_EQ(r.agents.size(), 3u);
        // The entry inside each archive must carry the same suffix as the archive itself.
        entries.insert(r.zip_name);
    }
    EXPECT_EQ(entries, (std::set<std::string>{narrow(stamp) + "-1", narrow(stamp) + "-2"}));
}

TEST_F(Cblg, FailingZipKeepsTheRawFileAndReportsIt)
{
    const int64_t when = 1741987808;
    const std::wstring raw = boss_folder() + L"\\" + wide(stamp_of(when));
    // A folder under the temporary archive's name blocks that name for a file, which forces the
    // zip step to fail while the raw log is still written normally.
    SHCreateDirectoryExW(NULL, (raw + L".tmp.zip").c_str(), NULL);   // the archive cannot be created

    ring_cursors before(log);
    run_writer(make_job(small_fight(), when));
    ring_cursors after(log);

    EXPECT_FALSE(file_exists(raw + L".zcblg"));
    ASSERT_TRUE(file_exists(raw));
    reader_output r = read_file(dir, raw);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.agents.size(), 3u);
    EXPECT_EQ(after.adds_since(before, 3, log), 1u);   // "logged for npc" only, nothing saved
    ASSERT_EQ(after.adds_since(before, 9, log), 1u);
    const std::string message = "failed to zip \"" + narrow(raw) + "\", the raw log is kept";
    EXPECT_EQ(std::string(newest_entry(log, 9)->text), ("<c=#FF6060>error</c>: " + message).substr(0, msglog_text_max));
    // The text log carries the message without the colour tags that the ring entry has.
    EXPECT_NE(text_log.wait_lines(1).find("error: " + message), std::string::npos);
}

TEST_F(Cblg, FolderFollowsTheSettingsWithCleanedNames)
{
    struct row {
        // Player and guild switches each add a level below the species level. With the npc switch
        // off that level remains, but as the bare number.
        uint32_t npc, player, guild;
        const char* target;
        const wchar_t* player_name;
        const wchar_t* guild_name;
        const wchar_t* custom_base;   // boss_encounter_path, "" for the Documents folder
        const wchar_t* folder;        // below the base
    } rows[] = {
        {0, 0, 0, "Vale Guardian", L"", L"", L"", L"zeqfal.cbtlogs\\16088\\"},
        {1, 0, 0, "Vale: Guardian?", L"", L"", L"", L"zeqfal.cbtlogs\\Vale Guardian (16088)\\"},
        {1, 0, 0, "\xC3\x86rin \xE9\xBE\x8D", L"", L"", L"", L"zeqfal.cbtlogs\\\u00C6rin \u9F8D (16088)\\"},
        {1, 1, 0, "..", L"Ann Nicole", L"", L"", L"zeqfal.cbtlogs\\(none) (16088)\\Ann Nicole\\"},
        {0, 1, 1, "", L"A", L"CON", L"", L"zeqfal.cbtlogs\\16088\\(none)\\_CON\\"},
        {0, 0, 1, "", L"Ann", L"Guild.\t. ", L"", L"zeqfal.cbtlogs\\16088\\Guild\\"},
        {0, 0, 0, "", L"", L"", L"custom\\", L"zeqfal.cbtlogs\\16088\\"},
    };
    for (const row& r : rows) {
        g_main.boss_encounter_npc_dirs = r.npc;
        g_main.boss_encounter_player_dirs = r.player;
        g_main.boss_encounter_guild_dirs = r.guild;
        model.target = (r.target);
        // docs has no trailing separator while a custom path is given with one, so the base gets
        // its own here and the expected folder can follow directly.
        std::wstring base = dir.path + L"\\";
        if (*r.custom_base) base += r.custom_base;
        wcsncpy(custom, *r.custom_base ? base.c_str() : L"", 383);
        // An empty fight will do, as only the folder and the file name are checked and nothing is
        // written.
        log_writer_context* job = make_job(fight{}, 1741987809);
        wcsncpy(job->player_folder, r.player_name, 383);
        wcsncpy(job->guild_folder, r.guild_name, 383);
        FILE* file = cblg_open_file(job);
        ASSERT_TRUE(file) << r.target;
        fclose(file);
        const std::wstring expected = base + r.folder + wide(stamp_of(1741987809));
        EXPECT_EQ(std::wstring(job->path), expected) << r.target;
        EXPECT_TRUE(file_exists(expected)) << r.target;
        DeleteFileW(job->path);
        cblg_job_free(job);
    }
}

// With no folder set and no Documents folder the logs go beside the module, and the
// text log says where.
TEST_F(Cblg, WithoutAnyFolderTheLogGoesBesideTheModule)
{
    g_main.boss_encounter_npc_dirs = 0;
    custom[0] = 0;
    docs[0] = 0;
    // The file name is dropped and the log goes to the folder that holds the module. The string is
    // declared before keep_module because g_main points into it.
    std::wstring module = dir.path + L"\\zeqfal.dll";
    scoped_value<wchar_t*> keep_module{&g_main.module_path, module.data()};
    log_writer_context* job = make_job(fight{}, 1741987809);
    FILE* file = cblg_open_file(job);
    ASSERT_TRUE(file);
    fclose(file);
    const std::wstring expected = dir.path + L"\\zeqfal.cbtlogs\\16088\\" + wide(stamp_of(1741987809));
    EXPECT_EQ(std::wstring(job->path), expected);
    EXPECT_TRUE(file_exists(expected));
    EXPECT_NE(text_log.wait_lines(1).find("warning: no combat-log folder and no documents folder, logs go to \"" +
                                          narrow(dir.path) + "\""),
              std::string::npos);
    DeleteFileW(job->path);
    cblg_job_free(job);
}

TEST_F(Cblg, FolderNamesAreMadeSafe)
{
    // Forbidden and control characters vanish, trailing dots and blanks are cut, and an empty
    // result becomes "(none)". Device names get an underscore in any case, even with an extension,
    // and a superscript digit counts as a digit; "Console" and "COM10" are ordinary names.
    struct row {
        const wchar_t* in;
        const wchar_t* out;
    } rows[] = {
        {L"Vale Guardian", L"Vale Guardian"},
        {L"a<b>c:d\"e/f\\g|h?i*j", L"abcdefghij"},
        {L"..", L"(none)"},
        {L". . .", L"(none)"},
        {L"", L"(none)"},
        {L"tab\there\x1F", L"tabhere"},
        {L"name. ", L"name"},
        {L"con", L"_con"},
        {L"NUL.txt", L"_NUL.txt"},
        {L"COM7", L"_COM7"},
        {L"CONOUT$", L"_CONOUT$"},
        {L"LPT\u00B9", L"_LPT\u00B9"},
        {L"Console", L"Console"},
        {L"COM10", L"COM10"},
        {L"\u00C6rin \u9F8D", L"\u00C6rin \u9F8D"},
    };
    for (const row& r : rows) {
        // The name is cleaned in place and can grow, as with "con" to "_con", so the buffer is
        // larger than the text.
        wchar_t name[64] = {};
        wcscpy(name, r.in);
        cblg_clean_folder_name(name, 64);
        EXPECT_STREQ(name, r.out) << narrow(r.in);
    }
}

TEST_F(Cblg, FailedOpenAndSuppressedLogsWriteNothing)
{
    // A folder below a plain file cannot be made, nor the file in it.
    const std::wstring blocker = dir.path + L"\\blocker";
    ASSERT_TRUE(write_file(blocker, "x"));
    wcsncpy(docs, (blocker + L"\\sub").c_str(), 383);
    ring_cursors before(log);
    run_writer(make_job(small_fight(), 1741987810));
    ring_cursors after(log);
    // First the folder fails, then the file in it, so the newest error is about opening and the
    // one before it about creating.
    EXPECT_EQ(after.adds_since(before, 9, log), 2u);
    EXPECT_EQ(after.adds_since(before, 3, log), 1u);
    const std::string folder = narrow(blocker) + "\\sub\\zeqfal.cbtlogs\\Vale Guardian (16088)\\";
    const std::string open_error = "failed to open \"" + folder + stamp_of(1741987810) + "\", error ";
    // rfind with position 0 tests for a prefix. The comparison stops before the error number,
    // which comes from the system.
    EXPECT_EQ(std::string(newest_entry(log, 9)->text).rfind("<c=#FF6060>error</c>: " + open_error, 0), 0u)
        << newest_entry(log, 9)->text;
    msglog_entry* create = (msglog_entry*)ring_step_back(log->rings[9], newest_entry(log, 9), newest_entry(log, 9));
    EXPECT_EQ(std::string(create->text).rfind("<c=#FF6060>error</c>: failed to create \"" + folder + "\": error ", 0), 0u)
        << create->text;
    EXPECT_NE(text_log.wait_lines(1).find("error: " + open_error), std::string::npos);

    // Too long a path is refused whole, never cut.
    std::wstring deep = dir.path + L"\\" + std::wstring(230, L'd');
    wcsncpy(docs, deep.c_str(), 383);
    before = ring_cursors(log);
    run_writer(make_job(small_fight(), 1741987810));
    after = ring_cursors(log);
    // A single error, unlike the two above: no message about creating a folder comes before it.
    EXPECT_EQ(after.adds_since(before, 9, log), 1u);
    EXPECT_NE(std::string(newest_entry(log, 9)->text).find("failed to open"), std::string::npos);

    // With events suppressed nothing is written or reported.
    wcsncpy(docs, dir.path.c_str(), 383);
    g_main.events_suppressed = 1;
    before = ring_cursors(log);
    run_writer(make_job(small_fight(), 1741987811));
    after = ring_cursors(log);
    EXPECT_EQ(after.adds_since(before, 3, log), 0u);
    EXPECT_EQ(after.adds_since(before, 9, log), 0u);
    // Even the folder must be missing. The check holds because the earlier parts of this test
    // pointed docs elsewhere.
    EXPECT_FALSE(file_exists(dir.path + L"\\zeqfal.cbtlogs"));
}

}  // namespace
