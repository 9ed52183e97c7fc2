#include "ext/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ext_support.h"

namespace {

std::vector<std::string> sorted_lines(const std::string& text, const char* prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A game folder with extensions in "bin64\", in the game folder and in the
// module's folder, scanned by a copy of the scan child standing in for the
// game executable. Only valid extensions load; the one refusal is reported;
// DLLs that are not extensions, copies of the module and names that only
// start with ".dll" stay silent; the module folder is skipped when it is one
// of the other two.
TEST(ExtScan, LoadsTheValidExtensionsOfTheThreeFolders)
{
    std::wstring root = dir_make_temp(L"zqs");
    std::wstring game = root + L"\\game\\", bin64 = game + L"bin64\\", mod = root + L"\\mod\\";
    CreateDirectoryW(game.c_str(), NULL);
    CreateDirectoryW(bin64.c_str(), NULL);
    CreateDirectoryW(mod.c_str(), NULL);
    ASSERT_TRUE(file_copy(fx_dir() + L"\\ext_scan_child.exe", game + L"game.exe"));
    struct placed {
        std::wstring from, to;
    } files[] = {
        {fx_path("good"), bin64 + L"ext_good.dll"},
        {fx_path("refuse"), bin64 + L"zeqfal_refuse.dll"},
        {fx_path("second"), game + L"ext_second.dll"},
        {fx_path("no_init"), game + L"plain.dll"},
        {fx_path("marked"), game + L"zeqfal_marked.dll"},
        {path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"d3d11.dll"},
        {fx_path("good"), game + L"ext_good.dll_update"},
        {fx_path("inject"), mod + L"ext_inject.dll"},
        {fx_path("no_init"), mod + L"zeqfal_plain_copy.dll_old"},
    };
    for (const placed& f : files) ASSERT_TRUE(file_copy(f.from, f.to)) << utf8(f.to);

    std::string refuse8 = utf8(bin64 + L"zeqfal_refuse.dll");
    std::string refusal = "warning: failed to load \"" + refuse8 + "\", extension provided: not in this build";
    struct row {
        std::wstring module_path;
        std::vector<std::string> loaded;
    } rows[] = {
        {mod + L"d3d11.dll", {"loaded good 0xF00D0001", "loaded inject 0xF00D0003", "loaded second 0xF00D0002"}},
        {bin64 + L"d3d11.dll", {"loaded good 0xF00D0001", "loaded second 0xF00D0002"}},
    };
    for (const row& r : rows) {
        std::wstring log = root + L"\\scan.log";
        child_result c = child_run(L"\"" + game + L"game.exe\" \"" + r.module_path + L"\" \"" + log + L"\"", NULL);
        ASSERT_TRUE(c.started);
        EXPECT_EQ(c.exit_code, 0u) << c.output;
        EXPECT_EQ(sorted_lines(c.output, "loaded "), r.loaded) << c.output;
        EXPECT_EQ(sorted_lines(c.output, "ch9 "),
                  std::vector<std::string>{"ch9 <c=#FFFF60>warning</c>: failed to load \"" + refuse8 +
                                           "\", extension provided reason: not in this build"});

        std::vector<std::string> lines;
        for (const std::string& line : split_lines(file_read(log))) lines.push_back(line.substr(25));
        size_t successes = 0, refusals = 0;
        for (const std::string& line : lines) {
            if (line.rfind("extensions: ", 0) == 0) ++successes;
            else if (line == refusal) ++refusals;
            else ADD_FAILURE() << "unexpected line: " << line;
        }
        EXPECT_EQ(successes, r.loaded.size());
        EXPECT_EQ(refusals, 1u);
    }
    dir_remove(root);
}

}  // namespace

namespace {

std::string file_bytes(const std::wstring& path) { return file_read(path); }

bool file_write(const std::wstring& path, const std::string& bytes)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = WriteFile(f, bytes.data(), (DWORD)bytes.size(), &done, NULL) && done == bytes.size();
    CloseHandle(f);
    return ok;
}

// A small fixed-seed generator, the same on every run and every machine.
struct fuzz_rng {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

}  // namespace

// Copies of a valid extension with a few header bytes overwritten, scanned as
// a game would: the process survives every one of them, and each file either
// loads (the first intact copy; the others are the same extension) or is
// refused with one of the host's own lines.
TEST(ExtScan, DllsWithCorruptedHeadersAreRefusedWithoutEndingTheProcess)
{
    const std::string good = file_bytes(fx_path("good"));
    ASSERT_GT(good.size(), 4096u);
    uint32_t nt_at = 0;
    memcpy(&nt_at, good.data() + 0x3C, 4);
    ASSERT_LT(nt_at, 0x200u);
    uint16_t sections = 0, optional = 0;
    memcpy(&sections, good.data() + nt_at + 6, 2);
    memcpy(&optional, good.data() + nt_at + 20, 2);
    // DOS header, NT headers and the section table.
    const uint32_t header_end = nt_at + 24 + optional + sections * 40;

    fuzz_rng rng{0x7A6571666131ull};
    const int batches = 7, per_batch = 100;
    int reported = 0, loaded = 0;
    for (int batch = 0; batch < batches; ++batch) {
        std::wstring root = dir_make_temp(L"zqz");
        std::wstring game = root + L"\\game\\";
        CreateDirectoryW(game.c_str(), NULL);
        CreateDirectoryW((game + L"bin64").c_str(), NULL);
        ASSERT_TRUE(file_copy(fx_dir() + L"\\ext_scan_child.exe", game + L"game.exe"));
        for (int i = 0; i < per_batch; ++i) {
            std::string bytes = good;
            uint32_t changes = 1 + rng.below(4);
            for (uint32_t c = 0; c < changes; ++c) {
                // Mostly the NT headers and section table, sometimes the DOS header.
                uint32_t at = rng.below(8) ? nt_at + rng.below(header_end - nt_at) : rng.below(64);
                bytes[at] = (char)rng.next();
            }
            wchar_t name[64];
            swprintf(name, 64, L"zeqfal_fuzz_%d_%03d.dll", batch, i);
            ASSERT_TRUE(file_write(game + name, bytes));
        }
        std::wstring log = root + L"\\scan.log";
        child_result c = child_run(L"\"" + game + L"game.exe\" \"" + game + L"d3d11.dll\" \"" + log + L"\"", NULL,
                                   L"", 120000);
        ASSERT_TRUE(c.started);
        EXPECT_FALSE(c.timed_out) << "batch " << batch;
        EXPECT_EQ(c.exit_code, 0u) << "batch " << batch << "\n" << c.output;
        for (const std::string& line : split_lines(file_read(log))) {
            std::string l = line.size() > 25 ? line.substr(25) : line;
            // A section table pointing elsewhere in the file can make the
            // extension's own table read differently: any of the host's
            // refusals may follow.
            // An extension whose code now faults is caught by the guard
            // (its warning is followed by a stack trace).
            bool host_line = l.rfind("warning: ", 0) == 0 || l.rfind("error: ", 0) == 0 ||
                             l.rfind("extensions: ", 0) == 0 || l.rfind("info: ", 0) == 0;
            bool known = l.rfind("extensions: ", 0) == 0 || l.rfind("warning: skipped loading \"", 0) == 0 ||
                         l.rfind("warning: failed to load \"", 0) == 0 ||
                         l.rfind("warning: ignoring hardware exception ", 0) == 0;
            EXPECT_TRUE(known || !host_line) << l;
            loaded += l.rfind("extensions: ", 0) == 0;
            ++reported;
        }
        dir_remove(root);
    }
    EXPECT_GT(reported, 0);
    // Changes to bytes nobody reads leave a loadable extension.
    EXPECT_GT(loaded, 0);
}
