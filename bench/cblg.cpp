// Figures for the combat-log writer: a fight of 1 000 000 events written and
// zipped by the writer thread, beside zlib level 6 alone deflating the same
// CBLG bytes from memory. Prints rates; asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/cblg.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "host/main_state.h"

namespace {

constexpr uint32_t event_count = 1000000;
constexpr uint32_t agent_count = 100;

// A squad fight as the event thread records it: hits, buff ticks and
// applications, activations and state reports between a hundred agents.
log_writer_context* fight_job(int64_t when)
{
    // Builds a complete job on the heap. main frees only the reference job itself; a job passed to
    // cblg_writer_thread is not touched again afterwards.
    auto* job = (log_writer_context*)heap_alloc(sizeof(log_writer_context));
    job->time = when;
    // main's clean-up deletes the folder named after this number, so the two must change together.
    job->species = 16088;
    job->events = combat_pool_new(8192, sizeof(queued_event));
    job->agents = combat_pool_new(256, sizeof(log_agent_entry));
    // The sizes are in bytes: 768 bytes hold 384 wide characters, and the 520 of path hold 260.
    job->player_folder = (wchar_t*)heap_alloc(768);
    job->guild_folder = (wchar_t*)heap_alloc(768);
    job->path = (wchar_t*)heap_alloc(520);
    for (uint32_t i = 0; i < agent_count; ++i) {
        log_agent_entry a = {};
        a.unique_id = 2000 + i;
        // The first ten agents get codes 1 to 9, the tenth starting again at 1, and an elite
        // value; the other ninety get 16010 to 16099 and none.
        a.code = i < 10 ? 1 + i % 9 : 16000 + i;
        a.elite = i < 10 ? 40 + i : log_agent_elite_none;
        a.toughness = (int16_t)(i * 7);
        snprintf(a.names, sizeof a.names, "Agent %u", i);
        a.squad = i < 10 ? 2 : 0;
        pool_take(job->agents, &a);
    }
    // A fixed seed gives every job the same events, so the reference bytes and the timed job hold
    // the same fight. The seed must not be 0, as these shifts and xors would then yield 0 forever.
    uint32_t state = 2463534242u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    queued_event q = {};
    uint64_t t = 1000000;
    for (uint32_t i = 0; i < event_count; ++i) {
        // Cleared each time so that an event carries no field left over from the previous kind.
        memset(&q, 0, sizeof q);
        uint32_t r = next();
        // Steps of 0 to 6 keep the times from ever going backwards, though neighbours may share
        // one.
        t += r % 7;
        combat_event& e = q.ev;
        e.time = t;
        // Sources come from the first ten agents only, targets from all hundred. Both use higher
        // bits of the same r that chooses the kind below, which saves further draws.
        e.src_id = 2000 + (r >> 3) % 10;
        e.dst_id = 2000 + (r >> 8) % agent_count;
        e.skill = 700 + (r >> 12) % 300;
        e.src_instance = (uint16_t)(e.src_id - 1900);
        e.dst_instance = (uint16_t)(e.dst_id - 1900);
        switch (r % 5) {
        case 0:   // direct hit
            e.value = (int32_t)(next() % 4000);
            q.category = 7;
            break;
        case 1:   // buff tick
            e.buff = 1;
            e.buff_damage = (int32_t)(next() % 600);
            q.category = 5;
            break;
        case 2:   // buff application
            e.buff = 1;
            e.value = 1000 * (int32_t)(1 + next() % 10);
            e.extra = next() % 100000;
            q.category = 4;
            break;
        case 3:   // activation
            e.activation = 1;
            e.value = 500;
            q.category = 2;
            break;
        default:  // position report
            e.statechange = 19;
            // Replaces the target id with 32 random bits, which compress badly, unlike the small
            // ranges of the other kinds.
            e.dst_id = next();
            q.category = 1;
            break;
        }
        pool_take(job->events, &q);
    }
    return job;
}

std::wstring folder_in_temp()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t name[MAX_PATH + 64];
    // The process id keeps two benchmarks running at once out of each other's folder.
    _snwprintf(name, MAX_PATH + 64, L"%lszeqfal-bench-cblg-%lu", temp, GetCurrentProcessId());
    CreateDirectoryW(name, NULL);
    return name;
}

std::string read_all(const std::wstring& path)
{
    std::string data;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return data;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    // Sized for the whole file, then cut to what was actually read. A file that cannot be opened
    // gives an empty string.
    data.resize((size_t)size.QuadPart);
    DWORD got = 0;
    ReadFile(h, data.data(), (DWORD)data.size(), &got, NULL);
    data.resize(got);
    CloseHandle(h);
    return data;
}

// Raw deflate at level 6, as a zip entry holds it; the compressed size, 0 on failure.
size_t deflate_level6(const std::string& input, std::vector<uint8_t>& out)
{
    z_stream z = {};
    // Negative window bits make zlib leave out its header and checksum.
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete the
    // stream; any result other than Z_STREAM_END counts as failure.
    out.resize(deflateBound(&z, (uLong)input.size()));
    z.next_in = (Bytef*)input.data();
    z.avail_in = (uInt)input.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    int rc = deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END ? n : 0;
}

}  // namespace

int main()
{
    // g_main stores pointers to these two arrays, so they are static and outlast every use of it.
    static char build[32] = "20250101.120000-556-x64";
    static wchar_t docs[MAX_PATH] = {};
    const std::wstring folder = folder_in_temp();
    wcsncpy(docs, folder.c_str(), MAX_PATH - 1);
    g_main.build = build;
    g_main.docs_dir = docs;
    g_main.boss_encounter_npc_dirs = 0;
    g_main.log_file = INVALID_HANDLE_VALUE;
    pool_destroy_delay_ms = 1;

    // The raw bytes of the fight, for the comparison.
    const std::wstring raw = folder + L"\\reference";
    // The job is built before the clock starts, so generating a million events is not part of the
    // figure.
    log_writer_context* reference = fight_job(1741987805);
    FILE* file = _wfopen(raw.c_str(), L"w+b");
    double t0 = now_s();
    uint64_t size = file ? cblg_write(file, reference) : 0;
    // Taken before fclose, so closing the file is not timed.
    double write_s = now_s() - t0;
    if (file) fclose(file);
    cblg_job_free(reference);
    const std::string bytes = read_all(raw);
    DeleteFileW(raw.c_str());
    // Called directly, not as a thread, so it has returned before the timed run begins.
    cblg_writer_thread(fight_job(1741987806));   // warm-up: folders, code and caches
    Sleep(50);

    log_writer_context* job = fight_job(1741987807);
    // The measured time includes creating the thread and waiting for it to end, but not building
    // the job.
    t0 = now_s();
    HANDLE thread = CreateThread(NULL, 0, cblg_writer_thread, job, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    double writer_s = now_s() - t0;
    CloseHandle(thread);

    std::vector<uint8_t> packed;
    t0 = now_s();
    size_t deflated = deflate_level6(bytes, packed);
    double zlib_s = now_s() - t0;

    // Every rate divides by the uncompressed size, so the three lines compare directly. The last
    // figure printed is a ratio of times: above 1, the writer took longer than zlib alone.
    const double mb = (double)size / 1e6;
    printf("CBLG file of %u events: %.1f MB (%llu bytes), deflated to %.1f MB\n", event_count, mb,
           (unsigned long long)size, (double)deflated / 1e6);
    printf("write only (cblg_write):          %8.1f MB/s  (%.3f s)\n", mb / write_s, write_s);
    printf("writer thread (write, zip, move): %8.1f MB/s  (%.3f s)\n", mb / writer_s, writer_s);
    printf("zlib level 6 alone, from memory:  %8.1f MB/s  (%.3f s)\n", mb / zlib_s, zlib_s);
    printf("writer / zlib time:               %8.2f\n", writer_s / zlib_s);

    // Leave nothing behind.
    std::wstring logs = folder + L"\\zeqfal.cbtlogs\\16088";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((logs + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            // The search also returns "." and "..", on which DeleteFileW simply fails.
            DeleteFileW((logs + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    // RemoveDirectoryW removes only empty folders, so the files go first and then the folders from
    // the innermost out.
    RemoveDirectoryW(logs.c_str());
    RemoveDirectoryW((folder + L"\\zeqfal.cbtlogs").c_str());
    RemoveDirectoryW(folder.c_str());
    return 0;
}
