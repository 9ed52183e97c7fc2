/*
 * Checks three stages of crash handling: the text of a stack trace, the modal notice box, and the
 * finalisation that a dying process goes through. The trace test gathers its texts while the
 * traced frames are still live and judges them after the stack has unwound. A notice box blocks
 * whoever shows it, so those tests start a helper thread first, which finds the window, presses OK
 * and hands back the caption. Finalisation runs in a child process that gets a mode and a
 * temporary directory on its command line and reports through files there, read back once it has
 * exited.
 */
#include "base/crash.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>

#include "fixtures/logs/capture.h"

namespace {

// ---- stack traces ----

const std::regex frame_line(R"(^\t0x[0-9A-F]{12}: 0x[0-9A-F]{12} :0\+[0-9A-F]{7}( \S+)?(@.+)?$)");

// Runs fn at the bottom of `depth` extra frames, so that the frames it traces
// are still live.
__attribute__((noinline)) void run_deep(int depth, void (*fn)(void*), void* arg)
{
    // A depth of 12 enters this function 13 times, from 12 down to 0. Together with the test body
    // and its callers below, that puts the walk above the 13 frames the test demands.
    if (depth == 0) {
        fn(arg);
        return;
    }
    // If nothing followed this call, it could be turned into a jump and the frames would collapse
    // into one.
    run_deep(depth - 1, fn, arg);
    asm volatile("" ::: "memory");   // keep the recursion real
}

// What one trace text contained. A full and a cut trace of the same stack agree when frames plus
// skipped of the cut one equals frames of the full one.
struct trace_summary {
    int frames = 0;
    int skipped = -1;   // -1: no closing line
    bool own_module = false;
    bool all_lines_known = true;
};

// Sorts the text line by line into frame lines, the closing line and the rest. Both patterns must
// match the whole line, so a damaged frame line clears all_lines_known instead of just lowering
// the count.
trace_summary summarise(const std::string& text)
{
    trace_summary s;
    std::regex closing(R"(^\t\.\.\. additional (\d+) frames skipped$)");
    for (const auto& line : split_lines(text)) {
        std::smatch m;
        if (std::regex_match(line, frame_line)) {
            ++s.frames;
            // Stays set once one frame has named the test program. The leading space matches the
            // separator that frame_line requires before a name.
            s.own_module |= line.find(" base_tests") != std::string::npos;
        } else if (std::regex_match(line, m, closing)) {
            s.skipped = std::stoi(m[1]);
        } else {
            s.all_lines_known = false;
        }
    }
    return s;
}

// Holds copies as strings, because trace_here reuses one buffer for three of the walks.
struct trace_runs {
    size_t len_full = 0, len_head = 0;
    std::string full, cut6, cut0, head;
};

// Captures the registers once and walks that same context four times, so the frame counts can be
// compared exactly. It must run inside run_deep, as a later walk would find the frames gone.
void trace_here(void* p)
{
    trace_runs* r = (trace_runs*)p;
    static CONTEXT ctx;
    RtlCaptureContext(&ctx);
    static char buf[49152];
    // The trace is appended to what the buffer holds, so it has to be emptied before each walk or
    // the texts would run together.
    buf[0] = 0;
    r->len_full = crash_stack_trace(&ctx, buf, sizeof buf, 99);
    r->full = buf;
    buf[0] = 0;
    crash_stack_trace(&ctx, buf, sizeof buf, 6);
    r->cut6 = buf;
    buf[0] = 0;
    crash_stack_trace(&ctx, buf, sizeof buf, 0);
    r->cut0 = buf;
    // Too small for the six frames allowed: a frame line takes at least 43 characters with its
    // line end, so six need 258. The buffer size, not the limit, has to end this text.
    char small[200];
    strcpy(small, "head\n");
    r->len_head = crash_stack_trace(&ctx, small, sizeof small, 6);
    r->head = small;
}

TEST(CrashTrace, LimitCutsTheWalkAndCountsTheRest) {
    trace_runs r;
    run_deep(12, trace_here, &r);

    EXPECT_EQ(r.len_full, r.full.size());
    trace_summary full = summarise(r.full);
    EXPECT_TRUE(full.all_lines_known) << r.full;
    EXPECT_TRUE(full.own_module) << r.full;
    ASSERT_GT(full.frames, 13) << r.full;
    ASSERT_LT(full.frames, 99) << "the closing line would then be expected";
    EXPECT_EQ(full.skipped, -1);

    // If the full walk had 20 frames, the limit of 6 must report 14 skipped and the limit of 0
    // must report 20 with no frame line at all.
    const std::pair<std::string*, int> cuts[] = {{&r.cut6, 6}, {&r.cut0, 0}};
    for (const auto& [text, limit] : cuts) {
        trace_summary cut = summarise(*text);
        EXPECT_TRUE(cut.all_lines_known) << *text;
        EXPECT_EQ(cut.frames, limit);
        EXPECT_EQ(cut.skipped, full.frames - limit) << *text;
    }
    // Appends to the text already there and stays inside a small buffer.
    EXPECT_EQ(r.len_head, r.head.size());
    EXPECT_LT(r.len_head, 200u);
    EXPECT_EQ(r.head.compare(0, 8, "head\n\t0x"), 0) << r.head;
}

// ---- the notice box ----

const wchar_t* const notice_text =
    L"Intercepted unhandled exception in GW2 process. Game will terminate when this box is closed";

// Whether pid is a child, grandchild, ... of ancestor: other test runs on the
// machine may show the same notice at the same time.
bool descends_from(DWORD pid, DWORD ancestor)
{
    // Takes one snapshot of the process list, turns it into a map from process to parent, and
    // climbs from pid upwards. A pid equal to ancestor does not count as its own descendant, since
    // the first comparison is made on the parent.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    std::map<DWORD, DWORD> parent;
    PROCESSENTRY32W e = {};
    // Process32FirstW fails unless the size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        parent[e.th32ProcessID] = e.th32ParentProcessID;
    CloseHandle(snap);
    // Process ids are reused, so a stale parent id could lead the climb round in a circle. The
    // bound of eight steps makes it end.
    for (int depth = 0; depth < 8; depth++) {
        auto it = parent.find(pid);
        if (it == parent.end() || !it->second) return false;
        pid = it->second;
        if (pid == ancestor) return true;
    }
    return false;
}

struct box_search {
    DWORD process;       // the box's process must be this one (own) or descend from it
    bool own;
    HWND found;
};

// Window callback: TRUE goes on to the next window, FALSE ends the enumeration with the match in
// found. The caption is not tested here but returned by dismiss_notice, so a wrong caption shows
// up as a failed expectation and not as a long wait.
BOOL CALLBACK find_box(HWND hwnd, LPARAM param)
{
    box_search* s = (box_search*)param;
    wchar_t cls[32];
    GetClassNameW(hwnd, cls, 32);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // With own set, windows of other processes are passed over; with own clear, windows of this
    // process are. The process snapshot below is costly, so it is left until these cheap tests
    // have passed.
    if (wcscmp(cls, L"#32770") || (pid == s->process) != s->own || !IsWindowVisible(hwnd)) return TRUE;
    if (!s->own && !descends_from(pid, s->process)) return TRUE;
    wchar_t text[256] = {};
    GetDlgItemTextW(hwnd, 0xFFFF, text, 256);
    if (wcscmp(text, notice_text)) return TRUE;
    s->found = hwnd;
    return FALSE;
}

// Waits for the notice box (of this process or of another) and presses OK.
// Returns the caption, or "" when no box came; image gets the box's program.
// The box's call does not return until the box is closed, so giving up early only turns a
// slow first window (a fresh machine under load) into a test that never ends.
std::wstring dismiss_notice(bool own, std::wstring* image = nullptr, uint32_t timeout_ms = 240000)
{
    // The current process id serves both modes: as the owner of the box when own is set, otherwise
    // as the ancestor to look for.
    box_search s = {GetCurrentProcessId(), own, NULL};
    // Only the sleeps are counted, so 240000 means 12000 polls and the real wait is somewhat
    // longer.
    for (uint32_t waited = 0; !s.found && waited < timeout_ms; waited += 20) {
        EnumWindows(find_box, (LPARAM)&s);
        if (!s.found) Sleep(20);
    }
    if (!s.found) return L"";
    wchar_t caption[64] = {};
    GetWindowTextW(s.found, caption, 64);
    // The program path has to be read before the box is closed, because its process may end right
    // afterwards.
    if (image) {
        DWORD pid = 0;
        GetWindowThreadProcessId(s.found, &pid);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        wchar_t path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (process) {
            QueryFullProcessImageNameW(process, 0, path, &size);
            CloseHandle(process);
        }
        *image = path;
    }
    PostMessageW(s.found, WM_COMMAND, IDOK, 0);
    return caption;
}

// A global, because the replaced function pointer has no argument through which a test could pass
// its own storage.
std::string opened;
// A null file is recorded as text, so that it differs from the empty string that means no call was
// made.
void record_open(const char* file) { opened = file ? file : "(null)"; }

TEST(CrashNotice, ShowsTheBoxThenOpensTheFileUnlessFail) {
    scoped_value<void (*)(const char*)> seam(&crash_open_file, record_open);
    struct row {
        const char* argument;
        const char* opened;
    } rows[] = {
        {"\"fail\"", ""},
        {"\"C:\\addons\\zeqfal\\zeqfal_lastcrash.log\"", "\"C:\\addons\\zeqfal\\zeqfal_lastcrash.log\""},
    };
    for (const row& r : rows) {
        opened.clear();
        std::wstring caption;
        // Must start before the box is shown, since the call below blocks until somebody closes
        // it.
        HANDLE t = CreateThread(NULL, 0, [](void* out) -> DWORD {
            *(std::wstring*)out = dismiss_notice(true);
            return 0;
        }, &caption, 0, NULL);
        // The argument is handed over in a writable array, as the function takes it as plain char
        // text.
        char arg[256];
        strcpy(arg, r.argument);
        c_exceptionerrormsg(NULL, NULL, arg, SW_SHOWNORMAL);
        // The thread writes into caption on this stack, so it has to finish before caption is read
        // or goes out of scope.
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        EXPECT_EQ(caption, L"Error") << r.argument;
        EXPECT_EQ(opened, r.opened);
    }
}

// ---- crash finalisation in child processes ----

std::wstring bin_dir()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    *wcsrchr(path, L'\\') = 0;
    return path;
}

std::wstring child_path() { return bin_dir() + L"\\logs_crash_child.exe"; }

// Owns a directory for one child run. The destructor deletes just the names it lists, and
// RemoveDirectoryW refuses a directory that still has files, so a new output file of the child
// must be added to that list.
struct temp_dir {
    std::wstring path;
    temp_dir()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path = std::wstring(base) + L"zeqfal_crash_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(GetTickCount());
        CreateDirectoryW(path.c_str(), NULL);
    }
    ~temp_dir()
    {
        for (const wchar_t* name : {L"result.txt", L"zeqfal.log", L"zeqfal_lastcrash.log"})
            DeleteFileW((path + L"\\" + name).c_str());
        RemoveDirectoryW(path.c_str());
    }
    // Reads in binary mode so that line ends compare exactly. An absent file gives "(missing)",
    // which keeps it apart from an empty one.
    std::string read(const wchar_t* name) const
    {
        std::string out;
        FILE* f = _wfopen((path + L"\\" + name).c_str(), L"rb");
        if (!f) return "(missing)";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f))) out.append(buf, n);
        fclose(f);
        return out;
    }
    // Splits at the first '=', so "CMD=a=b" gives the key CMD with the value "a=b". Without a
    // result file the map is empty, and looking up a key yields an empty string that fails the
    // expectation.
    std::map<std::string, std::string> results() const
    {
        std::map<std::string, std::string> out;
        for (const auto& line : split_lines(read(L"result.txt"))) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
};

// Runs the child; returns its exit code (or 999 when it had to be killed).
DWORD run_child(const std::wstring& mode, const temp_dir& dir, const std::wstring& extra = L"")
{
    std::wstring cmd = L"\"" + child_path() + L"\" " + mode + L" \"" + dir.path + L"\"";
    if (!extra.empty()) cmd += L" \"" + extra + L"\"";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, hence data() on a local string. A child that
    // could not be started gives 998, apart from the 999 of a timeout.
    if (!CreateProcessW(child_path().c_str(), cmd.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return 998;
    DWORD code = 999;
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 999);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

std::string utf8(const std::wstring& w)
{
    char buf[4096];
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buf, sizeof buf, NULL, NULL);
    return buf;
}

std::string system_rundll32()
{
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    return utf8(std::wstring(sys) + L"\\rundll32.exe");
}

std::string lower(std::string s)
{
    // The cast matters for bytes above 127, which may be negative as char and are not valid input
    // for tolower.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// In "copy" the log is copied and the notice gets the path of the copy; in "ignore" it is copied
// but the notice gets "fail"; in "closed" nothing is copied. The directory starts empty, so the
// "stale" text expected in the last case has to come from the child's own run.
TEST(CrashFinalise, CopiesTheLogAndStartsTheNoticeBySystemPath) {
    struct row {
        const wchar_t* mode;
        bool copied;
        bool argument_is_copy;
    } rows[] = {
        {L"copy", true, true},
        {L"ignore", true, false},
        {L"closed", false, false},
    };
    for (const row& r : rows) {
        temp_dir dir;
        ASSERT_EQ(run_child(r.mode, dir), 0u) << utf8(r.mode);
        auto res = dir.results();
        std::string last_crash = utf8(dir.path) + "\\zeqfal_lastcrash.log";
        std::string argument = r.argument_is_copy ? last_crash : "fail";
        EXPECT_EQ(lower(res["APP"]), lower(system_rundll32()));
        EXPECT_EQ(lower(res["CMD"]), lower("\"" + system_rundll32() + "\" \"" + utf8(child_path()) +
                                           "\",c_exceptionerrormsg \"" + argument + "\""))
            << utf8(r.mode);
        EXPECT_EQ(res["LOG_CLOSED"], "1");
        EXPECT_EQ(res["DONE"], "1");
        std::string log = dir.read(L"zeqfal.log");
        if (r.copied) {
            EXPECT_TRUE(std::regex_match(log, std::regex(R"(^\S+ \S+: info: before crash\n$)"))) << log;
            EXPECT_EQ(dir.read(L"zeqfal_lastcrash.log"), log);
        } else {
            EXPECT_EQ(dir.read(L"zeqfal_lastcrash.log"), "stale\n");
        }
    }
}

TEST(CrashFinalise, SecondCrashingThreadEndsWithCodeOne) {
    temp_dir dir;
    ASSERT_EQ(run_child(L"second", dir), 0u);
    auto res = dir.results();
    EXPECT_EQ(res["SECOND"], "1");
    EXPECT_EQ(res["DONE"], "1");
}

// The whole road: the module's export runs inside the system's rundll32 and
// the child waits until the box is closed.
TEST(CrashFinalise, NoticeRunsInRundll32FromTheModule) {
    wchar_t module[MAX_PATH];
    GetFullPathNameW((bin_dir() + L"\\..\\module\\d3d11.dll").c_str(), MAX_PATH, module, NULL);
    if (GetFileAttributesW(module) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "module not built";
    temp_dir dir;
    std::wstring image, caption;
    // A thread takes a single pointer, so both outputs travel in one struct. It lives on this
    // stack and stays valid because the thread is waited for below.
    struct dismiss_args {
        std::wstring* image;
        std::wstring* caption;
    } args = {&image, &caption};
    HANDLE t = CreateThread(NULL, 0, [](void* p) -> DWORD {
        dismiss_args* a = (dismiss_args*)p;
        *a->caption = dismiss_notice(false, a->image);
        return 0;
    }, &args, 0, NULL);
    // Blocks until the child has ended, which in this mode needs the box closed, so the helper
    // thread is already running by now.
    DWORD code = run_child(L"real", dir, module);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(caption, L"Error");
    EXPECT_EQ(lower(utf8(image)), lower(system_rundll32()));
    EXPECT_EQ(dir.results()["DONE"], "1");
}

}  // namespace
