// The proxy entries in this process: the test executable plays the module, so
// its chained DLL is "<exe folder>host_tests_chainload.dll".
#include <gtest/gtest.h>
#include "host/proxy.h"
#include "host/main_state.h"
#include "support/child.h"
#include <thread>
#include <unknwn.h>

extern "C" {
// Declared by hand, with plain pointers in place of the Direct3D types. Names under extern "C"
// carry no parameter types, so the linker cannot notice a mismatch: a change to an entry's
// parameters has to be repeated here.
HRESULT proxy_D3D11CreateDevice(void*, int, void*, UINT, void*, UINT, UINT, void**, void*, void**);
HRESULT proxy_D3D11CoreCreateDevice(void*, void*, void*, void*, void*, void*);
HRESULT proxy_CreateDXGIFactory1(REFIID, void**);
HRESULT proxy_CreateDXGIFactory(REFIID, void**);
HRESULT proxy_D3D11CreateDeviceAndSwapChain(void*, int, void*, UINT, void*, UINT, UINT, void*, void**, void**,
                                            void*, void**);
HRESULT proxy_fwd_D3DKMTCloseAdapter();
HRESULT proxy_fwd_CompatValue();
}

static volatile long startups;
// Interlocked because the racing test may reach it from two threads, and a lost increment would
// hide a double start.
static void count_startup() { InterlockedIncrement(&startups); }

// Cuts the path just after its last backslash, so the separator stays: "C:\t\a.exe" becomes
// "C:\t\" and a file name can be appended directly.
static std::wstring exe_folder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    *(wcsrchr(path, L'\\') + 1) = 0;
    return path;
}

static std::wstring chain_path() { return exe_folder() + L"host_tests_chainload.dll"; }

// Puts the proxy's process-wide state back to the point before any entry was called, so the next
// call counts as the first one. A counter replaces the real start-up. DLLs that are already loaded
// stay loaded, and no thread may be inside an entry while this runs.
static void proxy_reset() {
    proxy_once = 0;
    entry_kind_d3d11 = entry_kind_dxgi = export_number = 0;
    d3d11_module = dxgi_module = NULL;
    chainload_flag = 1;
    memset(forward_table, 0, sizeof forward_table);
    proxy_startup = count_startup;
    startups = 0;
}

// Finds the chained DLL if it is already loaded and loads nothing itself, so a null result means
// that no proxy call brought it in.
static HMODULE chain_module() { return GetModuleHandleW(chain_path().c_str()); }

TEST(Proxy, NamesCoverBothModules) {
    int d3d = 0, dxgi = 0;
    // The conditional picks one of the two counters and the increment applies to it. Any module
    // value other than PROXY_D3D11 counts as DXGI.
    for (const proxy_name& n : proxy_names) (n.module == PROXY_D3D11 ? d3d : dxgi)++;
    EXPECT_EQ(d3d, 51);
    EXPECT_EQ(dxgi, 20);
}

TEST(Proxy, WithoutChainedDllTheSystemDllsAreTargets) {
    // Removes a copy left by an earlier run. This has to happen before a test loads the DLL, since
    // Windows does not delete a mapped image.
    DeleteFileW(chain_path().c_str());
    proxy_reset();
    void* dev = NULL;
    // Driver type 1 is hardware and 7 is D3D11_SDK_VERSION.
    proxy_D3D11CreateDevice(NULL, 1, NULL, 0, NULL, 0, 7, &dev, NULL, NULL);
    EXPECT_EQ(entry_kind_d3d11, 11u);
    EXPECT_EQ(export_number, 4u);
    EXPECT_EQ(chainload_flag, 0u);
    EXPECT_EQ(startups, 1);
    ASSERT_NE(d3d11_module, nullptr);
    ASSERT_NE(dxgi_module, nullptr);
    EXPECT_NE(forward_table[3], nullptr);          // D3D11CreateDevice
    EXPECT_EQ(forward_table[3], (void*)GetProcAddress(d3d11_module, "D3D11CreateDevice"));
    // Slot 0 belongs to DXGI although a Direct3D entry was called: the first call fills the table
    // for both modules.
    EXPECT_EQ(forward_table[0], (void*)GetProcAddress(dxgi_module, "CreateDXGIFactory1"));
}

struct entry_case {
    const char* name;
    uint32_t kind_d3d11, kind_dxgi, number;
    HRESULT from_chain;    // what the chained fixture answers, when it is the target
};

TEST(Proxy, FirstEntryDecidesKindsAndChainTarget) {
    // The copy stays in the folder, and the later tests that expect 0x1C000004 depend on it.
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/d3d11_chainload.dll"), chain_path()));
    const entry_case cases[] = {
        {"D3D11CreateDevice", 11, 0, 4, 0x1C000004},
        {"D3D11CreateDeviceAndSwapChain", 11, 0, 5, 0x1C000005},
        {"D3D11CoreCreateDevice", 11, 0, 3, (HRESULT)0x887A0004},   // the fixture lacks it
        {"CreateDXGIFactory1", 0, 2, 7, 0x1C000001},
        {"CreateDXGIFactory", 0, 1, 6, 0x1C000002},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, the rows after the first would be later calls and leave the recorded
        // kinds as they were.
        proxy_reset();
        void* out = NULL;
        HRESULT hr = 0;
        std::string n = c.name;
        if (n == "D3D11CreateDevice") hr = proxy_D3D11CreateDevice(NULL, 1, NULL, 0, NULL, 0, 7, &out, NULL, NULL);
        else if (n == "D3D11CreateDeviceAndSwapChain")
            hr = proxy_D3D11CreateDeviceAndSwapChain(NULL, 1, NULL, 0, NULL, 0, 7, NULL, NULL, NULL, NULL, NULL);
        else if (n == "D3D11CoreCreateDevice") hr = proxy_D3D11CoreCreateDevice(NULL, NULL, NULL, NULL, NULL, NULL);
        else if (n == "CreateDXGIFactory1") hr = proxy_CreateDXGIFactory1(__uuidof(IUnknown), &out);
        else hr = proxy_CreateDXGIFactory(__uuidof(IUnknown), &out);
        EXPECT_EQ(entry_kind_d3d11, c.kind_d3d11);
        EXPECT_EQ(entry_kind_dxgi, c.kind_dxgi);
        EXPECT_EQ(export_number, c.number);
        EXPECT_EQ(chainload_flag, 1u);
        // The row for the export the fixture lacks expects 0x887A0004, DXGI_ERROR_UNSUPPORTED:
        // with a chained target, a gap is reported and not filled from the system DLL.
        EXPECT_EQ(hr, c.from_chain);
        HMODULE chain = chain_module();
        ASSERT_NE(chain, nullptr);
        if (c.kind_d3d11) {
            EXPECT_EQ(d3d11_module, chain);
            EXPECT_NE(dxgi_module, chain);
            EXPECT_EQ(proxy_fwd_D3DKMTCloseAdapter(), 0x1C000031);   // forwarders follow the target
        } else {
            EXPECT_EQ(dxgi_module, chain);
            EXPECT_NE(d3d11_module, chain);
            EXPECT_EQ(proxy_fwd_CompatValue(), 0x1C000022);
        }
        EXPECT_EQ(startups, 1);
    }
}

TEST(Proxy, LaterEntriesForwardWithoutStartingAgain) {
    proxy_reset();
    void* out = NULL;
    EXPECT_EQ(proxy_D3D11CreateDevice(NULL, 1, NULL, 0, NULL, 0, 7, &out, NULL, NULL), 0x1C000004);
    EXPECT_EQ(proxy_D3D11CreateDevice(NULL, 1, NULL, 0, NULL, 0, 7, &out, NULL, NULL), 0x1C000004);
    EXPECT_EQ(export_number, 4u);
    EXPECT_EQ(startups, 1);
}

TEST(Proxy, RacingFirstCallsStartOnce) {
    for (int round = 0; round < 20; round++) {
        proxy_reset();
        volatile long gate = 0;
        auto run = [&] {
            // Both threads count themselves in and spin until the other has arrived, so the two
            // first calls start almost together. The overlap is still a matter of timing, hence
            // the 20 rounds.
            InterlockedIncrement(&gate);
            while (gate < 2) YieldProcessor();
            void* out = NULL;
            EXPECT_EQ(proxy_D3D11CreateDevice(NULL, 1, NULL, 0, NULL, 0, 7, &out, NULL, NULL), 0x1C000004);
        };
        std::thread a(run), b(run);
        a.join();
        b.join();
        EXPECT_EQ(startups, 1);
    }
}

TEST(Proxy, AddonRouteForwardsNothingAndSkipsTheChain) {
    proxy_reset();
    // Returns 1 to the caller that did the start and 0 once it is done. The chained DLL lies in
    // the folder, yet this route clears the flag and takes the system DLLs.
    EXPECT_EQ(proxy_lazy_init(), 1);
    EXPECT_EQ(entry_kind_d3d11, 1u);
    EXPECT_EQ(export_number, 0u);
    EXPECT_EQ(chainload_flag, 0u);
    EXPECT_NE(d3d11_module, chain_module());
    EXPECT_NE(dxgi_module, chain_module());
    EXPECT_EQ(proxy_lazy_init(), 0);
    EXPECT_EQ(startups, 1);
}
