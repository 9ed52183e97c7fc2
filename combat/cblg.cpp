/*
 * Turns a log_writer_context into a packed log on disk. The writer thread takes over the job,
 * save_log has a free name chosen and the raw file created, cblg_write fills it, and cblg_zip
 * packs it into a temporary archive that is renamed before the raw file is deleted, so a failure
 * on the way leaves the raw log behind. The file holds a 16-byte header, a counted agent table, a
 * counted skill table, and then events up to its end without a count. Records built from game data
 * are gathered in memory during the skill pass and follow the recorded events. What the game
 * supplies comes partly through g_cblg_links, whose unset entries mostly read as 0.
 */
#include "combat/cblg.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <wchar.h>

#include <algorithm>

// zip.h first: iowin32.h needs the zlib declarations it brings.
#include "zip.h"
#include "iowin32.h"

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/codes.h"
#include "combat/event_post.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

// As a global it starts with null pointers. link_value and link_indexed turn a null into 0; the
// links called directly are tested first, and skill_get is covered by an empty skill range.
cblg_model_links g_cblg_links;

namespace {

constexpr uint64_t log_source_mark = 0x71657A;  // "zeq" in the low bytes

// Listed in every log whatever the fight used.
constexpr uint32_t preset_skills[] = {
    717, 718, 719, 723, 725, 726, 736, 738, 740, 742, 861, 873, 1187, 9162, 10233,
    12518, 13061, 14458, 14459, 15788, 15790, 19426, 29025, 29466, 30328, 42883, 43499, 44871, 51683,
};

// These sizes are part of the file layout: agents and events are written as plain memory images,
// so changing either struct changes the format.
constexpr uint32_t agent_entry_size = sizeof(log_agent_entry);
// A u32 id followed by 64 bytes of name.
constexpr uint32_t skill_entry_size = 68;
constexpr uint32_t event_size = sizeof(combat_event);
constexpr size_t copy_chunk = 1 << 18;

uint32_t link_value(uint32_t (*fn)()) { return fn ? fn() : 0; }
uint32_t link_indexed(uint32_t (*fn)(uint32_t), uint32_t index) { return fn ? fn(index) : 0; }

// The put helpers take byte offsets into the event, for record kinds that reuse its fields with
// another meaning. memcpy allows offsets that are not aligned for the type. No offset is checked
// against event_size.
void put_u8(combat_event* r, uint32_t off, uint8_t v) { ((uint8_t*)r)[off] = v; }
void put_u16(combat_event* r, uint32_t off, uint16_t v) { memcpy((uint8_t*)r + off, &v, 2); }
void put_u32(combat_event* r, uint32_t off, uint32_t v) { memcpy((uint8_t*)r + off, &v, 4); }
void put_f32(combat_event* r, uint32_t off, float v) { memcpy((uint8_t*)r + off, &v, 4); }

// The records the writer appends after the recorded events.
struct record_list {
    combat_event* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    // Returns a zeroed record, so callers set just the fields that differ from 0. The pointer
    // holds until the next add: the 257th call moves 256 records into a block for 512 and frees
    // the old one. Finish one record before asking for another.
    combat_event* add(uint8_t statechange, uint32_t skill)
    {
        if (count == capacity) {
            uint32_t grown = capacity ? capacity * 2 : 256;
            combat_event* bigger = (combat_event*)heap_alloc((size_t)grown * sizeof(combat_event));
            if (count) memcpy(bigger, items, (size_t)count * sizeof(combat_event));
            heap_free(items);
            items = bigger;
            capacity = grown;
        }
        combat_event* r = &items[count++];
        memset(r, 0, sizeof *r);
        r->statechange = statechange;
        r->skill = skill;
        return r;
    }
    // The list owns its block, and a copy of the struct would free it twice, so it is passed by
    // pointer.
    ~record_list() { heap_free(items); }
};

// One byte per id of a range, set for the ids the log lists.
struct id_marks {
    uint8_t* set = nullptr;
    uint32_t count = 0;

    // Nothing here clears the array, so heap_alloc has to return zeroed memory; a stray byte would
    // list an id that no event names.
    explicit id_marks(uint32_t n) : count(n) { set = n ? (uint8_t*)heap_alloc(n) : nullptr; }
    ~id_marks() { heap_free(set); }
    // Ids at or past count are dropped, which also keeps the null array of an empty range from
    // being touched.
    void mark(uint64_t id) { if (id < count) set[id] = 1; }
};

void utf8_of(const wchar_t* wide, char* out, int size)
{
    // The length -1 converts the terminator too. A result that does not fit makes the call return
    // 0, and out then becomes an empty string instead of an unterminated piece. size must be at
    // least 1.
    if (!WideCharToMultiByte(CP_UTF8, 0, wide ? wide : L"", -1, out, size, NULL, NULL)) out[0] = 0;
}

// The message of a failure, in the text log (when asked) and on channel 9.
void report_error(bool text_log, const char* format, ...) LOG_PRINTF(2, 3);
void report_error(bool text_log, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so a percent sign in a path is
    // printed as it is.
    if (text_log) log_printf("error: %s", text);
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: %s", msglog_colour_red, text);
}

bool seek_to(FILE* file, uint64_t offset)
{
    if (_fseeki64(file, (int64_t)offset, SEEK_SET) == 0) return true;
    // Taken before logging, which may itself change errno.
    int e = errno;
    log_printf("error: fseek failed, error %d (%s)", e, strerror(e));
    return false;
}

bool write_at(FILE* file, uint64_t offset, const void* data, size_t size)
{
    if (!seek_to(file, offset)) return false;
    // The data is written as one item, so success is 1. fwrite returns 0 for a size of 0, hence
    // the early true: an empty agent table is no failure.
    return !size || log_fwrite_checked(data, size, 1, file) == 1;
}

// Words of players are kept only as "close to the best of the log" (10) or not (0).
int16_t attribute_mark(int16_t best, int16_t word)
{
    // With a best of 1500, a word of 1000 gives exactly 1.5 and is marked 10, while 999 gives just
    // over 1.5 and is marked 0. Raising the word to at least 1 avoids a division by zero and
    // negative ratios.
    return (float)best / std::max((float)word, 1.0f) > 1.5f ? 0 : 10;
}

// Longest prefix of text within limit bytes that ends on a whole character.
size_t utf8_cut(const char* text, size_t limit)
{
    // With a limit of 63 and 62 bytes taken, a two-byte character would reach 64, so the result
    // stays 62.
    size_t bytes = 0;
    while (text[bytes]) {
        size_t n = text_utf8_char_len(text + bytes);
        if (bytes + n > limit) break;
        bytes += n;
    }
    return bytes;
}

// Adds one definition record, then one formula record for each entry whose mode code is met. r is
// reused for both, so the definition must be complete before the loop calls add.
void add_buff_records(record_list* out, uint32_t id, const cblg_skill_info& skill, uint64_t def)
{
    uint64_t detail = gmem_field_u64_60(def);
    combat_event* r = out->add(SC_BUFF_DEFINITION, id);
    r->overstack = gmem_buffdetail_class(detail);
    put_u16(r, 44, (uint16_t)gmem_buffdetail_stack_limit(detail, 1));
    put_u8(r, 57, skill.special_a);
    // Bytes 58 and 61 are 0 or 1: whether the skill's buff type equals the game's value at index 2
    // or 3.
    put_u8(r, 58, skill.buff_type == link_indexed(g_cblg_links.special_buff_type, 2));
    put_u8(r, 59, skill.category);
    put_u8(r, 60, skill.stacking_kind);
    put_u8(r, 61, skill.buff_type == link_indexed(g_cblg_links.special_buff_type, 3));

    if (!skill.formulas || !g_cblg_links.formula_mode_met) return;
    // Most kinds are recognised by their distance from this base, which is fetched at run time
    // rather than fixed here.
    const uint32_t base = link_value(g_cblg_links.formula_base_code);
    for (uint32_t i = 0; i < skill.formula_count; ++i) {
        const uint32_t* w = skill.formulas + (size_t)i * 16;   // 64-byte entries
        if (!g_cblg_links.formula_mode_met(w[6])) continue;
        r = out->add(SC_BUFF_FORMULA, id);
        // These words are integers converted by value, so 5 is stored as 5.0f; words 3 to 5 below
        // keep their integer form.
        put_f32(r, 0, (float)w[0]);
        put_f32(r, 4, (float)w[1]);
        put_f32(r, 8, (float)w[2]);
        put_u32(r, 12, w[3]);
        put_u32(r, 16, w[4]);
        put_u32(r, 20, w[5]);
        put_f32(r, 24, (float)w[8]);
        put_f32(r, 28, (float)w[9]);
        put_f32(r, 40, (float)w[10]);
        put_f32(r, 44, (float)w[11]);
        uint32_t kind = w[13], value = w[12];
        // Offset 60 tells a reader how word 12 was handled: 2 for the absolute code 63, 1 for the
        // codes relative to base. A kind matching neither leaves offsets 32 and 60 at 0 and its
        // word 12 is not logged.
        if (kind == 63) {
            put_u32(r, 60, 2);
            put_f32(r, 32, (float)value);
        }
        if (kind >= base) {
            switch (kind - base) {
            case 6:
            case 9:
                // Stored as raw bits, unlike the other cases, which convert to f32. A reader needs
                // the kind to know which form offset 32 has.
                put_u32(r, 32, value);
                put_u32(r, 60, 1);
                break;
            case 3:
            case 4:
                put_f32(r, 32, (float)value);
                put_u32(r, 60, 1);
                break;
            case 13:
                // Read as signed first: 0xFFFFFFFF becomes -1.0 here, where the unsigned
                // conversion above would give about 4.29 billion.
                put_f32(r, 32, (float)(int32_t)value);
                put_u32(r, 60, 1);
                break;
            default:
                break;
            }
        }
    }
}

// Also used for ids without content, where def is 0, so each listed skill gets a definition record
// either way.
void add_skill_records(record_list* out, uint32_t id, const cblg_skill_info& skill, uint64_t def, bool wvw)
{
    uint64_t detail = gmem_field_u64_60(def);
    combat_event* r = out->add(SC_SKILL_DEFINITION, id);
    float base = (float)gmem_field_u32_90(detail);
    // In WvW a mode table, when the skill has one, replaces the base value; otherwise the general
    // value stands.
    uint64_t table = wvw ? gmem_skilldetail_mode_table(detail) : 0;
    if (table) base = (float)(int32_t)gmem_u32(table, 4, 0);
    put_f32(r, 0, base);
    put_f32(r, 4, gmem_skilldetail_value_a(detail));
    put_f32(r, 8, gmem_skilldetail_value_b(detail));
    put_f32(r, 12, skill.range);

    // Timing entries are 9 bytes: u8 kind, u16 milliseconds.
    uint32_t count = std::min(gmem_timing_count(skill.timing_data), gmem_count_limit);
    uint64_t list = gmem_timing_list(skill.timing_data);
    for (uint32_t i = 0; list && i < count; ++i) {
        uint8_t entry[3];
        // Entry 2 is read at list + 18, and just its first 3 bytes are needed. A failed copy ends
        // the list but keeps the timings already added.
        if (!guard_copy(entry, (const void*)(uintptr_t)(list + (uint64_t)i * 9), sizeof entry)) break;
        r = out->add(SC_SKILL_TIMING, id);
        r->src_id = entry[0];
        // Low byte first: 0xE8, 0x03 gives 1000 ms.
        r->dst_id = (uint16_t)(entry[1] | entry[2] << 8);
    }
}

void add_content_records(record_list* out, const id_marks& marks, uint32_t kind)
{
    for (uint32_t id = 0; id < marks.count; ++id) {
        if (!marks.set[id]) continue;
        uint64_t entry = gcall_content_probe(id, kind);
        uint8_t head[16];
        // An id that does not resolve, or whose first 16 bytes cannot be read, gets no record; its
        // events are still written.
        if (!entry || !guard_copy(head, (const void*)(uintptr_t)entry, sizeof head)) continue;
        combat_event* r = out->add(SC_CONTENT_ID, id);
        memcpy((uint8_t*)r + 8, head, sizeof head);
        if (kind == content_kind_180) {
            put_u16(r, 40, gmem_kind180_value(entry));
            // The duration is stored as the bits of its f32, like every float of an event.
            if (g_cblg_links.kind180_duration) put_f32(r, 28, g_cblg_links.kind180_duration(id));
        } else {
            // Tells this kind apart from kind 180, whose branch does not set the field.
            r->overstack = 1;
            put_u16(r, 40, gmem_field_u16_3e(entry));
        }
    }
}

void add_note(record_list* out, const char* format, ...) LOG_PRINTF(2, 3);
// Notes longer than 31 characters are cut. The 24 characters of the species text leave room for
// seven digits.
void add_note(record_list* out, const char* format, ...)
{
    combat_event* r = out->add(SC_NOTE, 0);
    va_list args;
    va_start(args, format);
    vsnprintf((char*)r, 32, format, args);   // bytes 0 to 31, so the statechange byte stays
    va_end(args);
}

// The conditions are independent, so one log can carry several notes. A link that is not set reads
// as 0 and therefore also reports the simulation as incomplete.
void add_notes(record_list* out, const log_writer_context* job)
{
    if (job->run_on_species) add_note(out, "possible run-on species %u", job->run_on_species);
    if (g_main.pattern_misses_optional) add_note(out, "missing nonessential patterns");
    if (g_main.clock_not_invariant) add_note(out, "timer not invariant");
    // The game values the simulation needs: the buff type of skill 762, the first
    // parameter of skill 736 and the parameter of skill 19426.
    if (!link_indexed(g_cblg_links.special_buff_type, 0) || !link_indexed(g_cblg_links.param_word, 13) ||
        !link_indexed(g_cblg_links.param_word, 15))
        add_note(out, "simulation incomplete");
}

// Writes the events through one buffer; false after a failed write.
struct event_sink {
    FILE* file;
    uint8_t* buffer;
    size_t used = 0;
    // Counts events accepted into the buffer, so it matches the file only after a successful last
    // flush.
    uint64_t written = 0;

    explicit event_sink(FILE* f) : file(f), buffer((uint8_t*)heap_alloc(copy_chunk)) {}
    ~event_sink() { heap_free(buffer); }
    // The destructor frees the buffer without writing it, so the user has to call this after the
    // last put. The buffer counts as empty afterwards even when the write failed.
    bool flush()
    {
        if (!used) return true;
        bool ok = log_fwrite_checked(buffer, used, 1, file) == 1;
        used = 0;
        return ok;
    }
    bool put(const combat_event* e)
    {
        // Flushing before the copy keeps an event whole within one write.
        if (used + event_size > copy_chunk && !flush()) return false;
        memcpy(buffer + used, e, event_size);
        used += event_size;
        ++written;
        return true;
    }
};

}  // namespace

// Returns the file's length in bytes, or 0 after a failure, in which case part of the log may
// already be in the file. Changes the job's event flags on the way.
uint64_t cblg_write(FILE* file, log_writer_context* job)
{
    if (!file || !job) return 0;

    char header[32] = {};
    // Eight characters of build fill bytes 4 to 11. A longer text fits the 32-byte buffer, but
    // byte 12 onwards is overwritten or left out, as 16 bytes are written.
    snprintf(header, sizeof header, "CBLG%s", g_main.build ? g_main.build : "");
    header[12] = 1;
    // Keeps the low 16 bits: 65537 would be stored as 1.
    uint16_t species = (uint16_t)job->species;
    memcpy(header + 13, &species, 2);
    header[15] = 0;
    if (!write_at(file, 0, header, 16)) return 0;

    log_agent_entry* agents = nullptr;
    uint32_t n = 0;
    // A pool with another slot size is not this layout; the log is then written with no agents.
    if (job->agents && job->agents->slot_size == agent_entry_size)
        n = (uint32_t)(pool_flatten(job->agents, (void**)&agents) / agent_entry_size);

    // Maxima over the players; held events are released when one of their
    // sides is in the log (both sides 0: any entry will do).
    int16_t best[4] = {9, 71, 71, 71};
    uint64_t* ids = n ? (uint64_t*)heap_alloc((size_t)n * sizeof(uint64_t)) : nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        const log_agent_entry& a = agents[i];
        ids[i] = a.unique_id;
        if (a.elite == log_agent_elite_none) continue;
        // The starting values act as floors. When no player exceeds 71, a word of 48 still gives
        // 1.48 and the mark 10, while 47 gives 1.51 and the mark 0.
        best[0] = std::max(best[0], a.toughness);
        best[1] = std::max(best[1], a.concentration);
        best[2] = std::max(best[2], a.healing);
        best[3] = std::max(best[3], a.condition);
    }
    // binary_search below needs the ids in order.
    std::sort(ids, ids + n);
    slot_pool* events = job->events && job->events->slot_size == sizeof(queued_event) ? job->events : nullptr;
    pool_iterator it;
    // With no agents nothing is released, so held events stay out of the file.
    if (events && n) {
        for (auto* s = (queued_event*)pool_iter_first(events, &it); s; s = (queued_event*)pool_iter_next(events, &it)) {
            if (!s->keep_in_log) continue;
            const combat_event& e = s->ev;
            if ((!e.src_id && !e.dst_id) || std::binary_search(ids, ids + n, e.src_id) ||
                std::binary_search(ids, ids + n, e.dst_id))
                s->not_for_log = s->keep_in_log = 0;
        }
    }
    heap_free(ids);

    bool ok = write_at(file, 16, &n, 4);
    // A separate pass, since the maxima need every player's real value before the first one is
    // replaced by its mark.
    for (uint32_t i = 0; i < n; ++i) {
        log_agent_entry& a = agents[i];
        if (a.elite == log_agent_elite_none) continue;
        a.toughness = attribute_mark(best[0], a.toughness);
        a.concentration = attribute_mark(best[1], a.concentration);
        a.healing = attribute_mark(best[2], a.healing);
        a.condition = attribute_mark(best[3], a.condition);
    }
    ok = ok && write_at(file, 20, agents, (size_t)n * agent_entry_size);
    heap_free(agents);
    if (!ok) return 0;

    // Skills: the presets, then every skill an event names, except those of
    // statechanges other than buff-initial and extension events.
    id_marks skills(g_cblg_links.skill_get ? link_value(g_cblg_links.skill_count) : 0);
    id_marks kind180(link_value(g_cblg_links.kind180_count));
    id_marks kind289(link_value(g_cblg_links.kind289_count));
    // Without skill_get the skill range is empty, these marks are dropped, and the loop that calls
    // skill_get has nothing to visit.
    for (uint32_t id : preset_skills) skills.mark(id);
    if (events) {
        // Looks at every event in the pool, including those kept out of the file, so the table may
        // list a skill that no written event names.
        for (auto* s = (queued_event*)pool_iter_first(events, &it); s; s = (queued_event*)pool_iter_next(events, &it)) {
            const combat_event& e = s->ev;
            if (s->category != CAT_STATECHANGE || e.statechange == SC_BUFF_INITIAL ||
                e.statechange == SC_EXTENSION2)
                skills.mark(e.skill);
            // Here the skill field is an id of kind 180, and for SC_TAG the value is an id of kind
            // 289; negative values name nothing.
            if (e.statechange == SC_LOCATED) kind180.mark(e.skill);
            if (e.statechange == SC_TAG && e.value >= 0) kind289.mark((uint32_t)e.value);
        }
    }
    // Each mark is 0 or 1, so the sum is the number of entries. It is needed first, for the count
    // in the file and for the allocation.
    uint32_t listed = 0;
    for (uint32_t id = 0; id < skills.count; ++id) listed += skills.set[id];
    const uint64_t skills_at = 20 + (uint64_t)n * agent_entry_size;
    if (!write_at(file, skills_at, &listed, 4)) return 0;

    record_list appended;
    uint8_t* entries = listed ? (uint8_t*)heap_alloc((size_t)listed * skill_entry_size) : nullptr;
    const bool wvw = link_value(g_cblg_links.map_is_wvw) != 0;
    uint32_t k = 0;
    for (uint32_t id = 0; id < skills.count; ++id) {
        if (!skills.set[id]) continue;
        // Zeroed so that whatever skill_get leaves unset reads as null or 0.
        cblg_skill_info skill = {};
        g_cblg_links.skill_get(id, &skill);
        uint64_t def = skill.content;
        if (def && gmem_skilldef_is_buff(def))
            add_buff_records(&appended, id, skill, def);
        else
            add_skill_records(&appended, id, skill, def, wvw);

        uint8_t* entry = entries + (size_t)k++ * skill_entry_size;
        memcpy(entry, &id, 4);
        // A name buffer (128 bytes) may be filled by the game thread meanwhile.
        char name[128] = {};
        // At most 127 bytes are taken, so the zeroed copy stays terminated. The cut below then
        // measures and copies text that cannot change in between.
        if (skill.name) memcpy(name, skill.name, strnlen(skill.name, sizeof name - 1));
        else snprintf(name, sizeof name, "%u", id);
        // Cutting at 63 leaves the last name byte as terminator, given that the entries start out
        // zeroed.
        memcpy(entry + 4, name, utf8_cut(name, 63));
    }
    ok = write_at(file, skills_at + 4, entries, (size_t)listed * skill_entry_size);
    heap_free(entries);
    if (!ok) return 0;

    add_content_records(&appended, kind180, content_kind_180);
    add_content_records(&appended, kind289, content_kind_289);
    add_notes(&appended, job);
    // Added last, so reaching this record tells a reader that everything before it was written.
    combat_event* end = appended.add(SC_LOG_END, 0);
    end->time = clock_now_ms();
    end->src_id = log_source_mark;
    end->value = (int32_t)clock_server_time(&g_main);
    end->buff_damage = (int32_t)time(nullptr);

    // With no agents and just the 29 presets listed: 20 + 4 + 29 * 68 = 1996.
    const uint64_t events_at = skills_at + 4 + (uint64_t)listed * skill_entry_size;
    if (!seek_to(file, events_at)) return 0;
    event_sink sink(file);
    if (events) {
        for (auto* s = (queued_event*)pool_iter_first(events, &it); s; s = (queued_event*)pool_iter_next(events, &it)) {
            if (s->not_for_log || s->keep_in_log) continue;
            if (!sink.put(&s->ev)) return 0;
        }
    }
    for (uint32_t i = 0; i < appended.count; ++i)
        if (!sink.put(&appended.items[i])) return 0;
    if (!sink.flush()) return 0;
    return events_at + sink.written * event_size;
}

// ---- folder, file and archive ----

namespace {

// Builds a path in a fixed buffer. After the first piece that does not fit, ok stays false and
// later pieces are ignored, so one check at the end covers all of them.
struct path_builder {
    wchar_t text[1024] = {};
    size_t len = 0;
    bool ok = true;

    void add(const wchar_t* format, ...)
    {
        if (!ok) return;
        const size_t room = sizeof text / sizeof text[0] - len;
        va_list args;
        va_start(args, format);
        int n = _vsnwprintf(text + len, room, format, args);
        va_end(args);
        // _vsnwprintf returns -1 for text that is too long, and exactly room when it fits without
        // its terminator. Both count as failure, and the partial piece is cut off again.
        if (n < 0 || (size_t)n >= room) {
            ok = false;
            text[len] = 0;
            return;
        }
        len += (size_t)n;
    }
};

bool is_device_name(const wchar_t* name)
{
    // The part before the first dot, without trailing spaces, is what the system checks.
    size_t n = wcscspn(name, L".");
    while (n && name[n - 1] == L' ') --n;
    wchar_t stem[8] = {};
    // The shortest device names have 3 characters and the longest, CONOUT$, has 7, which leaves
    // the stem its terminator.
    if (n < 3 || n > 7) return false;
    wcsncpy(stem, name, n);
    static const wchar_t* const fixed[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* f : fixed)
        if (!_wcsicmp(stem, f)) return true;
    if (n == 4 && (!_wcsnicmp(stem, L"COM", 3) || !_wcsnicmp(stem, L"LPT", 3))) {
        wchar_t d = stem[3];
        // Windows also takes the superscript digits 1, 2 and 3 as port numbers.
        return (d >= L'0' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// Appends one cleaned folder level taken from a text of at most 384 characters.
void add_folder(path_builder* p, const wchar_t* text, bool none_when_short)
{
    // One place more than is copied, because wcsncpy adds no terminator when the text fills the
    // limit.
    wchar_t name[385] = {};
    if (text) wcsncpy(name, text, 384);
    if (none_when_short && wcslen(name) < 2) wcscpy(name, L"(none)");
    cblg_clean_folder_name(name, 385);
    p->add(L"%ls\\", name);
}

}  // namespace

// Cleans in place, in an order that matters: trailing dots and spaces go after the other
// characters are removed, as a removal can expose new ones, and the device check sees the final
// name. So ".." ends up as "(none)" and cannot lead to the parent folder, and "nul" becomes
// "_nul".
void cblg_clean_folder_name(wchar_t* name, size_t capacity)
{
    if (!name || capacity < 8) return;
    text_strip_filename_w(name);
    wchar_t* out = name;
    for (const wchar_t* p = name; *p; ++p)
        if (*p >= 0x20 && *p != 0x7F) *out++ = *p;
    *out = 0;
    // Windows drops trailing dots and spaces itself, so the name kept here would not match the
    // folder created.
    size_t n = wcslen(name);
    while (n && (name[n - 1] == L'.' || name[n - 1] == L' ')) name[--n] = 0;
    if (!n) {
        wcscpy(name, L"(none)");
        return;
    }
    if (is_device_name(name)) {
        // The underscore needs one more place, so a name that fills the buffer loses its last
        // character first.
        if (n + 1 >= capacity) name[--n] = 0;
        memmove(name + 1, name, (n + 1) * sizeof(wchar_t));
        name[0] = L'_';
    }
}

void cblg_report_open_error(const wchar_t* path)
{
    // Read before anything else can change it; callers must come here straight after the failing
    // call or set errno themselves.
    int e = errno;
    char path8[1024];
    utf8_of(path, path8, sizeof path8);
    report_error(true, "failed to open \"%s\", error %d (%s)", path8, e, strerror(e));
}

// Returns the new raw file, open for writing and reading back, and puts its path in job->path.
// Null means the failure has been reported, where there was one.
FILE* cblg_open_file(log_writer_context* job)
{
    if (!job) return nullptr;
    path_builder p;
    const wchar_t* base = g_main.boss_encounter_path_w && g_main.boss_encounter_path_w[0]
                              ? g_main.boss_encounter_path_w
                              : g_main.docs_dir ? g_main.docs_dir : L"";
    if (base[0]) {
        p.add(L"%ls", base);
    } else {
        // Neither folder known: a relative path would land in whatever folder the game runs in.
        const wchar_t* module = g_main.module_path ? g_main.module_path : L"";
        const wchar_t* slash = wcsrchr(module, L'\\');
        const wchar_t* other = wcsrchr(module, L'/');
        // Uses whichever separator comes last, as the path may mix both.
        if (other && (!slash || other > slash)) slash = other;
        if (slash) p.add(L"%.*ls", (int)(slash - module), module);
        char folder8[1024];
        utf8_of(p.text, folder8, sizeof folder8);
        log_printf("warning: no combat-log folder and no documents folder, logs go to \"%s\"", folder8);
    }
    if (p.len && p.text[p.len - 1] != L'\\' && p.text[p.len - 1] != L'/') p.add(L"\\");
    if (g_main.boss_encounter_npc_dirs) {
        const char* text = g_cblg_links.name_text ? g_cblg_links.name_text(job->target_name) : nullptr;
        char name8[384];
        snprintf(name8, sizeof name8, "%s", text ? text : "");
        text_strip_filename(name8);
        wchar_t name[385] = {};
        if (!MultiByteToWideChar(CP_UTF8, 0, name8, -1, name, 384)) name[0] = 0;
        cblg_clean_folder_name(name, 385);
        // The species number keeps folders apart when names are equal or clean to nothing, as in
        // "(none) (1234)".
        p.add(L"zeqfal.cbtlogs\\%ls (%u)\\", name, job->species);
    } else {
        p.add(L"zeqfal.cbtlogs\\%lu\\", (unsigned long)job->species);
    }
    if (g_main.boss_encounter_player_dirs) add_folder(&p, job->player_folder, true);
    if (g_main.boss_encounter_guild_dirs) add_folder(&p, job->guild_folder, true);

    // "yyyymmdd-hhmmss", a "-N" suffix, and room for the archive names after it.
    if (!p.ok || p.len + 15 + 4 + cblg_name_reserve > cblg_path_limit) {
        // No system call has failed here, so errno is set by hand for the report.
        errno = ENAMETOOLONG;
        cblg_report_open_error(p.text);
        return nullptr;
    }

    int made = SHCreateDirectoryExW(NULL, p.text, NULL);
    // An existing folder is the usual case. Other failures are reported but do not stop here;
    // creating the file below then decides.
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
        char folder8[1024];
        utf8_of(p.text, folder8, sizeof folder8);
        report_error(false, "failed to create \"%s\": error %d (%s)", folder8, made,
                     log_error_text((DWORD)made));
    }

    char stamp[32] = {};
    time_t when = (time_t)job->time;
    struct tm* local = localtime(&when);
    if (!local || !strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", local))
        snprintf(stamp, sizeof stamp, "%lld", (long long)job->time);

    const size_t folder_len = p.len;
    for (uint32_t n = 0; n <= cblg_suffix_limit; ++n) {
        // Each attempt goes back to the folder part, so suffixes do not pile up.
        p.len = folder_len;
        p.text[folder_len] = 0;
        if (n)
            p.add(L"%hs-%u", stamp, n);
        else
            p.add(L"%hs", stamp);
        // A name whose archive exists is taken, as is one another writer holds.
        wchar_t archive[MAX_PATH + 16];
        _snwprintf(archive, MAX_PATH + 16, L"%ls.zcblg", p.text);
        if (GetFileAttributesW(archive) != INVALID_FILE_ATTRIBUTES) continue;
        // _O_EXCL makes checking and creating one step, so two writers cannot get the same raw
        // file. A taken name leads to the next suffix; other errors end the search.
        int fd = _wsopen(p.text, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            cblg_report_open_error(p.text);
            return nullptr;
        }
        FILE* file = _fdopen(fd, "w+b");
        if (!file) {
            // Closing and deleting may change errno, so the cause is saved and put back for the
            // report. Until _fdopen succeeds the descriptor has to be closed on its own.
            int e = errno;
            _close(fd);
            DeleteFileW(p.text);
            errno = e;
            cblg_report_open_error(p.text);
            return nullptr;
        }
        setvbuf(file, NULL, _IOFBF, copy_chunk);
        if (!job->path) job->path = (wchar_t*)heap_alloc(260 * sizeof(wchar_t));
        _snwprintf(job->path, 260, L"%ls", p.text);
        // _snwprintf leaves out the terminator when the text fills the buffer.
        job->path[259] = 0;
        return file;
    }
    errno = EEXIST;
    cblg_report_open_error(p.text);
    return nullptr;
}

// Packs the whole of raw as one entry and deletes the archive on failure. raw stays open and
// belongs to the caller.
bool cblg_zip(FILE* raw, const wchar_t* zip_path, const char* entry_name, int64_t time)
{
    if (!raw || !zip_path || !entry_name) return false;
    // Besides finding the size, the seek flushes buffered writes and lets the stream switch from
    // writing to reading.
    if (_fseeki64(raw, 0, SEEK_END) != 0) return false;
    int64_t size = _ftelli64(raw);
    if (size < 0 || _fseeki64(raw, 0, SEEK_SET) != 0) return false;

    zlib_filefunc64_def io;
    // Installs the wide-character functions, which is why zip_path can be passed as wchar_t text.
    fill_win32_filefunc64W(&io);
    zipFile zip = zipOpen2_64(zip_path, APPEND_STATUS_CREATE, NULL, &io);
    if (!zip) return false;

    zip_fileinfo info = {};
    time_t when = (time_t)time;
    if (struct tm* local = localtime(&when)) {
        info.tmz_date.tm_sec = (uInt)local->tm_sec;
        info.tmz_date.tm_min = (uInt)local->tm_min;
        info.tmz_date.tm_hour = (uInt)local->tm_hour;
        info.tmz_date.tm_mday = (uInt)local->tm_mday;
        info.tmz_date.tm_mon = (uInt)local->tm_mon;
        info.tmz_date.tm_year = (uInt)local->tm_year;
    }
    // The last argument asks for zip64 from 0xFFFFFFFF bytes on, since the plain 32-bit size
    // fields reserve that value as a marker.
    bool ok = zipOpenNewFileInZip64(zip, entry_name, &info, NULL, 0, NULL, 0, NULL, Z_DEFLATED, 6,
                                    size >= 0xFFFFFFFFll) == ZIP_OK;
    uint8_t* buffer = (uint8_t*)heap_alloc(copy_chunk);
    int64_t left = size;
    while (ok && left > 0) {
        size_t n = fread(buffer, 1, (size_t)std::min<int64_t>(left, copy_chunk), raw);
        // Bytes are still due here, so reading none means an error or a shortened file; without
        // this the loop would not end.
        if (!n) ok = false;
        else ok = zipWriteInFileInZip(zip, buffer, (unsigned)n) == ZIP_OK;
        left -= (int64_t)n;
    }
    heap_free(buffer);
    if (ok) ok = zipCloseFileInZip(zip) == ZIP_OK;
    // Runs whether or not the entry succeeded, because the archive must be closed before it can be
    // deleted.
    if (zipClose(zip, NULL) != ZIP_OK) ok = false;
    if (!ok) DeleteFileW(zip_path);
    return ok;
}

namespace {

void save_log(log_writer_context* job)
{
    msglog_add(msglog_get(), 3, "cblg: <c=#%s>logged for npc: %u</c>, agents: %u, events: %u", msglog_colour_yellow,
               job->species, job->agents ? pool_count(job->agents) : 0,
               job->events ? pool_count(job->events) : 0);
    FILE* file = cblg_open_file(job);
    if (!file) return;
    // A failed write is in the text log already; what was written is still packed.
    cblg_write(file, job);

    const wchar_t* raw = job->path;
    char raw8[1024];
    utf8_of(raw, raw8, sizeof raw8);
    // The part after the last backslash becomes the entry name, so the archive carries no folders.
    const wchar_t* slash = raw[0] ? wcsrchr(raw + 1, L'\\') : nullptr;
    char entry[MAX_PATH * 3];
    utf8_of(slash ? slash + 1 : raw, entry, sizeof entry);
    wchar_t zip_path[MAX_PATH + 16];
    _snwprintf(zip_path, MAX_PATH + 16, L"%ls.tmp.zip", raw);
    bool zipped = cblg_zip(file, zip_path, entry, job->time);
    // Closed before the raw file is deleted further down.
    fclose(file);
    if (!zipped) {
        report_error(true, "failed to zip \"%s\", the raw log is kept", raw8);
        return;
    }

    // Never over an existing archive: the next free "-N" name instead.
    wchar_t stem[MAX_PATH + 16];
    DWORD error = 0;
    bool moved = false;
    for (uint32_t n = 0; n <= cblg_suffix_limit && !moved; ++n) {
        if (n)
            _snwprintf(stem, MAX_PATH + 16, L"%ls-%u", raw, n);
        else
            _snwprintf(stem, MAX_PATH + 16, L"%ls", raw);
        wchar_t target[MAX_PATH + 32];
        _snwprintf(target, MAX_PATH + 32, L"%ls.zcblg", stem);
        // MoveFileW fails when the target exists, so test and rename are one step. An existing
        // target leads to the next suffix; another error would repeat for every name and ends the
        // loop.
        moved = MoveFileW(zip_path, target) != 0;
        error = moved ? 0 : GetLastError();
        if (!moved && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    if (!moved) {
        DeleteFileW(zip_path);
        report_error(true, "failed to move \"%s.tmp.zip\": error %d (%s), the raw log is kept", raw8,
                     (int)error, log_error_text(error));
        return;
    }
    // The archive is in place by now, so a failure here is reported and the saved message still
    // follows.
    if (!DeleteFileW(raw)) {
        error = GetLastError();
        report_error(true, "failed to delete \"%s\": error %d (%s)", raw8, (int)error,
                     log_error_text(error));
    }
    char stem8[1024];
    // stem still holds the name of the attempt that succeeded.
    utf8_of(stem, stem8, sizeof stem8);
    msglog_add(msglog_get(), 3, "cblg: <c=#%s>%s.zcblg saved</c>", msglog_colour_green, stem8);
}

}  // namespace

// Releases the pools, the folder texts, the path and the job itself, so none of them may be used
// afterwards. target_name is not released here.
void cblg_job_free(log_writer_context* job)
{
    if (!job) return;
    if (job->events) pool_destroy_later(job->events);
    if (job->agents) pool_destroy_later(job->agents);
    heap_free(job->player_folder);
    heap_free(job->guild_folder);
    heap_free(job->path);
    heap_free(job);
}

// Owns the job from here on and frees it even when events_suppressed skips the saving. The thread
// is set up with the game context first because writing the log calls into the game.
DWORD WINAPI cblg_writer_thread(void* arg)
{
    log_writer_context* job = (log_writer_context*)arg;
    if (!job) return 0;
    gcall_thread_init(job->game_context);
    if (!g_main.events_suppressed) save_log(job);
    cblg_job_free(job);
    return 0;
}
