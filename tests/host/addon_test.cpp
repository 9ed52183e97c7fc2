/*
 * Checks the records the module hands to addon loaders, and the calls it makes to a loader when it
 * is loaded and unloaded. The records are read at fixed byte offsets. For the calls, a table of
 * fake functions is passed to the load export; each fake adds a line to one shared list, so the
 * order and the arguments are compared together. The fakes also keep the callbacks the module
 * subscribes, and the test then calls these as a loader would, with a counter in place of the real
 * start-up.
 */
#include <gtest/gtest.h>
#include "host/addon.h"
#include "host/proxy.h"
#include <string.h>
#include <string>
#include <vector>

TEST(Addon, GetAddonDefIsAFreshRecordWithTheFixedLayout) {
    addon_def* a = GetAddonDef();
    addon_def* b = GetAddonDef();
    ASSERT_NE(a, b);
    const uint8_t* p = (const uint8_t*)a;
    // Reading by offset and not by member makes a reordered or resized field fail here, where a
    // check through the struct would still pass.
    EXPECT_EQ(*(const uint32_t*)(p + 0), 0xFFF694D1u);
    EXPECT_EQ(*(const uint32_t*)(p + 4), 1u);
    EXPECT_STREQ(*(char* const*)(p + 8), "zeqfal");
    EXPECT_EQ(*(const uint16_t*)(p + 16), 556);
    // The six bytes between the 16-bit value and the next pointer must be zero, not left unset.
    for (int i = 18; i < 24; i++) EXPECT_EQ(p[i], 0) << i;
    EXPECT_NE(*(char* const*)(p + 24), nullptr);
    EXPECT_STREQ(*(char* const*)(p + 32), "combat metrics");
    EXPECT_EQ(*(void* const*)(p + 40), (void*)proxy_lazy_init);
    EXPECT_EQ(*(void* const*)(p + 48), nullptr);
    EXPECT_EQ(*(const uint32_t*)(p + 56), 7u);
    EXPECT_EQ(*(const uint32_t*)(p + 60), 3u);
    std::string link = *(const char* const*)(p + 64);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(link.rfind("https://", 0), 0u);
    // 21 is the length of the expected ending.
    EXPECT_EQ(link.substr(link.size() - 21), "/zeqfal/x64/d3d11.dll");
    EXPECT_NE(a->name, b->name);   // each record has its own texts
}

TEST(Addon, DescriptionRecords) {
    addon_description* a = gw2addon_get_description();
    addon_description* b = gw2addon_get_description();
    ASSERT_NE(a, b);
    const uint8_t* p = (const uint8_t*)a;
    EXPECT_STREQ(*(const wchar_t* const*)(p + 0), L"zeqfal");
    EXPECT_STREQ(*(const wchar_t* const*)(p + 8), L"combat metrics");
    EXPECT_EQ(*(const uint16_t*)(p + 16), 1);
    EXPECT_EQ(*(const uint32_t*)(p + 20), 556u);
    // Offset 24 points to a nested record that begins like the outer one: two wide strings, then a
    // 16-bit value.
    const uint8_t* d = *(const uint8_t* const*)(p + 24);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(*(const wchar_t* const*)(d + 0), L"d3d9_wrapper");
    EXPECT_STREQ(*(const wchar_t* const*)(d + 8),
                 L"Wrapper for d3d9 API that includes hooking and custom d3d9 loading");
    EXPECT_EQ(*(const uint16_t*)(d + 16), 2);
    EXPECT_EQ(zeqfal_identifier_export(), 556u);
}

// A fake loader interface that logs every call.
static std::vector<std::string> calls;
// Indexed by event number minus one, with the numbers 1 to 3 that fake_number gives out.
static void* subscribed[3];
// Cuts each character to one byte, which is right for the ASCII names used here.
static std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; w++) s.push_back((char)*w);
    return s;
}
static bool quiet;
// Gives the same id as fake_id but logs nothing, so the other fakes can recognise a name without
// adding to the list under test.
static uint64_t id_quiet(const wchar_t* name) {
    quiet = true;
    uint64_t id = (uint64_t)std::hash<std::string>()(narrow(name)) | 1;
    quiet = false;
    return id;
}
// Setting the lowest bit keeps an id from ever being 0.
static uint64_t fake_id(const wchar_t* name) {
    if (!quiet) calls.push_back("id " + narrow(name));
    return (uint64_t)std::hash<std::string>()(narrow(name)) | 1;
}
static void fake_enable(uint32_t a, uint32_t b) { calls.push_back("enable " + std::to_string(a) + " " + std::to_string(b)); }
// Returns the enable function for whatever id it gets; a wrong id shows only in the logged line.
static void* fake_function(uint64_t id) {
    calls.push_back(id == id_quiet(L"D3D_wrapper_enable_event") ? "function" : "function of other");
    return (void*)fake_enable;
}
// Any id other than the first two gives 3, so a wrong third name is caught by the "id" line logged
// before it, not by the number.
static uint32_t fake_number(uint64_t id) {
    uint32_t n = id == id_quiet(L"D3D9_PRE_SWC_Present") ? 1 : id == id_quiet(L"D3D9_PRE_SWC_ResizeBuffers") ? 2 : 3;
    calls.push_back("number " + std::to_string(n));
    return n;
}
// The suffix appears only when the last argument is not 0, so the expected lines without it also
// check that argument.
static void fake_subscribe(uint32_t event, uint64_t self, void* cb, uint64_t zero) {
    calls.push_back("subscribe " + std::to_string(event) + (self == id_quiet(L"zeqfal") ? " self" : " other") +
                    (zero ? " nonzero" : ""));
    if (event >= 1 && event <= 3) subscribed[event - 1] = cb;
}
static void fake_unsubscribe(uint32_t event, uint64_t self) {
    calls.push_back("unsubscribe " + std::to_string(event) + (self == id_quiet(L"zeqfal") ? " self" : " other"));
}

static volatile long startups;
static void count_startup() { InterlockedIncrement(&startups); }

TEST(Addon, LoadSubscribesAndTheSwapChainEventStartsOnce) {
    addon_api api = {};
    api.id_of = fake_id;
    api.function_of = fake_function;
    api.subscribe = fake_subscribe;
    api.unsubscribe = fake_unsubscribe;
    api.event_number = fake_number;
    calls.clear();
    EXPECT_EQ(gw2addon_load(&api), 0u);
    EXPECT_EQ(gw2addon_api, &api);
    // The wrapper events are enabled before the first subscription, and each subscription looks up
    // the module's own id, then the event's id, then its number.
    std::vector<std::string> expected = {
        "id D3D_wrapper_enable_event", "function", "enable 213 1", "enable 218 1", "enable 256 2",
        "id zeqfal", "id D3D9_PRE_SWC_Present", "number 1", "subscribe 1 self",
        "id zeqfal", "id D3D9_PRE_SWC_ResizeBuffers", "number 2", "subscribe 2 self",
        "id zeqfal", "id D3D9_POST_DXGI_CreateSwapChain", "number 3", "subscribe 3 self",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(subscribed[2], (void*)proxy_lazy_init);
    EXPECT_NE(subscribed[0], (void*)proxy_lazy_init);
    ((void (*)())subscribed[0])();   // the other callbacks do nothing

    // Several swap-chain creations start the module once.
    proxy_once = 0;
    // Replaced before the callback is called, so that the test counts start-ups and does not start
    // the module. The once flag is cleared above because it decides whether a start-up happens at
    // all.
    proxy_startup = count_startup;
    startups = 0;
    for (int i = 0; i < 3; i++) ((int (*)())subscribed[2])();
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(entry_kind_d3d11, 1u);

    calls.clear();
    EXPECT_EQ(gw2addon_unload(), 0u);
    // Unload takes no argument and looks up each id and number again, in the order of loading.
    expected = {
        "id zeqfal", "id D3D9_PRE_SWC_Present", "number 1", "unsubscribe 1 self",
        "id zeqfal", "id D3D9_PRE_SWC_ResizeBuffers", "number 2", "unsubscribe 2 self",
        "id zeqfal", "id D3D9_POST_DXGI_CreateSwapChain", "number 3", "unsubscribe 3 self",
    };
    EXPECT_EQ(calls, expected);
}
