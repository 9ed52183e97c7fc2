/*
 * Runs real HTTP requests against a small local server and checks what the fetch hands to its
 * callback, then checks the MD5 helper on files. Each request goes through fetch, whose callback
 * copies the result into a seen object and frees the body, so the tests look at copies after the
 * call has returned. The tracked heap's byte total, taken before, during and after a request,
 * shows leaks and oversized allocations. Failures have to arrive through the same callback, with
 * an error code and no body.
 */
#include <string.h>
#include <string>

#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/web.h"
#include "fixtures/logs/capture.h"
#include "fixtures/web/fixture.h"
#include "host/main_state.h"

namespace {

const char build_string[] = "20250101.143228-556-x64";

// What the callback saw; the body is copied out and freed.
struct seen {
    int calls = 0;
    uint32_t status = 0, error = 0, length = 0;
    bool body = false;
    std::string bytes;
    SYSTEMTIME last_modified = {};
    INTERNET_SCHEME scheme = (INTERNET_SCHEME)0;
    INTERNET_PORT port = 0;
    std::wstring user_agent;
    uint64_t heap_bytes = 0;  // the tracked heap's total while the callback ran
};

// The body belongs to the callback, which has to free it; a null body goes to heap_free as well.
// The returned 77 has no meaning beyond showing that http_get passes the callback's result on.
uint32_t record(fetch_result* r) {
    seen* s = (seen*)r->user;
    ++s->calls;
    s->status = r->status;
    s->error = r->error;
    s->length = r->length;
    s->body = r->body != NULL;
    if (r->body) s->bytes.assign((const char*)r->body, r->length);
    s->last_modified = r->last_modified;
    s->scheme = r->url.nScheme;
    s->port = r->url.nPort;
    s->user_agent = r->user_agent;
    // Taken before the body is freed, so it includes what the request still holds.
    s->heap_bytes = heap_stats.bytes;
    heap_free(r->body);
    return 77;
}

// The result object is on the stack, so this relies on http_get calling back before it returns.
// The count catches a callback that is missed or made twice.
seen fetch(const std::wstring& url) {
    seen s;
    EXPECT_EQ(http_get(url.c_str(), record, &s), 77u);
    EXPECT_EQ(s.calls, 1);
    return s;
}

// The bytes repeat every 251 positions, which does not divide a 16384-byte block, so a lost or
// swapped block changes the content. The server has to produce the same formula.
std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = (char)((i * 7) % 251);
    return out;
}

struct WebFetch : ::testing::Test {
    char build[64];
    // Declared after the array it points to, so it is destroyed first and the global does not
    // outlive its buffer through this object.
    scoped_value<char*> build_field{&g_main.build, build};
    WebFetch() { strcpy(build, build_string); }
};

TEST_F(WebFetch, StatusBodyAndUserAgent) {
    WEB_SERVER_OR_FAIL(server);
    seen hello = fetch(server.url("/hello"));
    EXPECT_EQ(hello.status, 200u);
    EXPECT_EQ(hello.error, 0u);
    EXPECT_EQ(hello.bytes, "hello");
    EXPECT_EQ(hello.length, 5u);
    EXPECT_EQ(hello.user_agent, L"20250101.143228-556-x64");
    EXPECT_EQ(hello.scheme, INTERNET_SCHEME_HTTP);
    EXPECT_EQ(hello.port, server.port);

    EXPECT_EQ(fetch(server.url("/ua")).bytes, build_string);  // what the server received

    // A 404 is an answer and not a failure: the status is reported, the error stays 0 and no body
    // is passed on.
    seen missing = fetch(server.url("/missing"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.error, 0u);
    EXPECT_FALSE(missing.body);
    EXPECT_EQ(missing.length, 0u);
}

TEST_F(WebFetch, BodiesArriveWhole) {
    WEB_SERVER_OR_FAIL(server);
    // The sizes sit just below, at and just above 16384 bytes, where an error of one at a block's
    // edge would show.
    for (size_t n : {(size_t)1, (size_t)16383, (size_t)16384, (size_t)16385, (size_t)1 << 20}) {
        uint64_t before = heap_stats.bytes;
        seen s = fetch(server.url(("/size/" + std::to_string(n)).c_str()));
        EXPECT_EQ(s.status, 200u) << n;
        EXPECT_EQ(s.error, 0u) << n;
        EXPECT_EQ(s.length, n);
        // Compared as a plain condition so that a mismatch does not print a megabyte of bytes.
        EXPECT_TRUE(s.bytes == pattern(n)) << "body of " << n << " bytes differs";
        EXPECT_EQ(heap_stats.bytes, before) << "fetch of " << n << " bytes leaked";
    }
    seen slow = fetch(server.url("/slow"));  // chunked, in pieces with pauses
    EXPECT_EQ(slow.error, 0u);
    EXPECT_TRUE(slow.bytes == pattern(65536));

    seen empty = fetch(server.url("/empty"));
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.length, 0u);
}

TEST_F(WebFetch, FailuresAreReportedAsFailures) {
    WEB_SERVER_OR_FAIL(server);
    uint32_t closed = server.closed_port();
    ASSERT_NE(closed, 0u);
    // Nothing listens on this port, so there is no HTTP status, just the connection error.
    seen refused = fetch(L"http://127.0.0.1:" + std::to_wstring(closed) + L"/hello");
    EXPECT_EQ(refused.status, 0u);
    EXPECT_EQ(refused.error, (uint32_t)ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_FALSE(refused.body);

    // The server announces 100000 bytes and closes after 1000: no body is handed over.
    seen cut = fetch(server.url("/truncated"));
    EXPECT_NE(cut.error, 0u);
    EXPECT_FALSE(cut.body);
    EXPECT_EQ(cut.length, 0u);

    // Without a scheme the request goes out over HTTPS on port 443.
    seen bare = fetch(L"127.0.0.1/nothing");
    EXPECT_EQ(bare.scheme, INTERNET_SCHEME_HTTPS);
    EXPECT_EQ(bare.port, 443);
    EXPECT_NE(bare.error, 0u);
    EXPECT_EQ(bare.status, 0u);

    // Without a callback nobody could take the result, and the call returns 0.
    EXPECT_EQ(http_get(server.url("/hello").c_str(), NULL, NULL), 0u);
}

// A URL the system cannot crack is an error handed to the callback; nothing is sized
// from the lengths the failed crack left behind.
TEST_F(WebFetch, UrlsThatDoNotCrackFailWithoutAllocating) {
    for (const wchar_t* url : {L"ftp://x/y", L"http://", L"https://", L"gopher://host/x", L"://"}) {
        uint64_t before = heap_stats.bytes;
        seen s = fetch(url);
        EXPECT_NE(s.error, 0u) << url;
        EXPECT_EQ(s.status, 0u);
        EXPECT_FALSE(s.body);
        // The difference is unsigned, so it also fails if the total falls below its starting
        // value.
        EXPECT_LT(s.heap_bytes - before, (uint64_t)1 << 20) << url;
        EXPECT_EQ(heap_stats.bytes, before) << url;
    }
}

TEST(WebUrl, OnlyHttpsOrNoScheme) {
    // The scheme is compared whole and without regard to case, so httpsx does not pass. A missing
    // scheme counts as HTTPS, but an empty one before "://" does not.
    struct {
        const wchar_t* url;
        bool https;
    } cases[] = {
        {L"https://host/x", true}, {L"HTTPS://host/x", true}, {L"host/x", true},
        {L"http://host/x", false}, {L"ftp://host/x", false}, {L"file://C:/x", false},
        {L"httpsx://host/x", false}, {L"://host", false},
    };
    for (auto& c : cases) EXPECT_EQ(http_url_is_https(c.url), c.https) << c.url;
}

TEST_F(WebFetch, LastModifiedInLocalTime) {
    WEB_SERVER_OR_FAIL(server);
    // The third field is the day of the week and the fourth the day, so this is Wednesday, 1
    // January. Windows converts it to local time here, and the fetch must agree.
    SYSTEMTIME utc = {2025, 1, 3, 1, 14, 32, 28, 0}, local = {};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(NULL, &utc, &local));
    seen s = fetch(server.url("/lastmod"));
    EXPECT_EQ(s.last_modified.wYear, local.wYear);
    EXPECT_EQ(s.last_modified.wMonth, local.wMonth);
    EXPECT_EQ(s.last_modified.wDay, local.wDay);
    EXPECT_EQ(s.last_modified.wHour, local.wHour);
    EXPECT_EQ(s.last_modified.wMinute, 32);
    EXPECT_EQ(s.last_modified.wSecond, 28);

    SYSTEMTIME zero = {};
    // For this page the time must stay all zero, which is how a caller sees that there is no date.
    seen plain = fetch(server.url("/hello"));
    EXPECT_EQ(memcmp(&plain.last_modified, &zero, sizeof zero), 0);
}

TEST(FileDigest, Md5OfKnownFiles) {
    scratch_dir dir(L"md5");
    struct {
        const char* content;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (auto& c : cases) {
        std::wstring path = dir.file(L"f.bin");
        ASSERT_TRUE(file_write_bytes(path, c.content));
        char* text = NULL;
        EXPECT_EQ(md5_file_hex(path.c_str(), &text, CALG_MD5), 1u);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.digest);
        // The text is allocated by the call and belongs to the caller, who frees it through the
        // same heap.
        heap_free(text);
    }
    // A 1 MiB file crosses many 1 KiB reads.
    std::wstring big = dir.file(L"big.bin");
    ASSERT_TRUE(file_write_bytes(big, std::string(1 << 20, 'a')));
    char* text = NULL;
    EXPECT_EQ(md5_file_hex(big.c_str(), &text, CALG_MD5), 1u);
    EXPECT_STREQ(text, "7202826a7791073fe2787f0c94603278");
    heap_free(text);

    text = NULL;
    EXPECT_EQ(md5_file_hex(NULL, &text, CALG_MD5), 1u);  // the running executable
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), 32u);
    heap_free(text);
}

TEST(FileDigest, FailuresGiveZero) {
    scratch_dir dir(L"md5");
    // One pointer serves all the failures. It must still be null at the end, so a failed call
    // leaves its caller nothing to free.
    char* text = NULL;
    EXPECT_EQ(md5_file_hex(dir.file(L"missing.bin").c_str(), &text, CALG_MD5), 0u);
    EXPECT_EQ(md5_file_hex(dir.path.c_str(), &text, CALG_MD5), 0u);  // a folder does not read
    std::wstring path = dir.file(L"f.bin");
    ASSERT_TRUE(file_write_bytes(path, "abc"));
    EXPECT_EQ(md5_file_hex(path.c_str(), NULL, CALG_MD5), 0u);
    EXPECT_EQ(md5_file_hex(path.c_str(), &text, 0xFFFF), 0u);  // not a hash algorithm
    EXPECT_EQ(text, nullptr);
}

}  // namespace
