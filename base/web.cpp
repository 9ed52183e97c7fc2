/*
 * Fetches a URL with one blocking WinHTTP GET and hands the outcome to a callback, and separately
 * computes a file's hexadecimal digest through CryptoAPI. http_get copies the URL, cracks it, runs
 * the request steps in order while recording the first error, and calls read_body only for a clean
 * 200 reply. The result struct lives on its stack and points into the URL copy, so handles and
 * copies are released only after the callback returns. The digest function uses none of this and
 * cleans up its own handles on each path.
 */
#include "base/web.h"

#include <string.h>
#include <wchar.h>
#include <wincrypt.h>

#include "base/heap.h"
#include "base/pool.h"
#include "host/main_state.h"

namespace {

// Keeps the first failure's error; every step still runs.
struct first_failure {
    DWORD error = 0;
    void note(bool ok) {
        // A step that fails without setting a last error is given a general one, so error 0
        // reliably means that nothing failed.
        if (!ok && !error) error = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
    }
};

wchar_t* copy_wide(const wchar_t* text, DWORD length) {
    // Cracked URL parts are a pointer and a length with no terminator of their own, while WinHTTP
    // wants terminated strings. The extra element is that terminator; it is not written here, so
    // the copy relies on heap_alloc returning zeroed memory.
    wchar_t* copy = (wchar_t*)heap_alloc(((size_t)length + 1) * sizeof(wchar_t));
    if (text && length) memcpy(copy, text, length * sizeof(wchar_t));
    return copy;
}

// Reads the whole body into r->body; on any failure sets r->error and hands over nothing.
void read_body(HINTERNET request, fetch_result* r) {
    slot_pool* pool = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 4,
                                fetch_chunk_bytes, NULL, NULL);
    uint8_t* chunk = (uint8_t*)heap_alloc(fetch_chunk_bytes);
    uint32_t fill = 0;
    uint64_t total = 0;
    DWORD error = 0;
    bool more = true;
    // The outer loop asks how much is ready and the inner one drains that amount through chunk,
    // passing each full chunk to the pool. The body is joined into one block only after everything
    // arrived, so its size need not be known beforehand.
    while (more && !error) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            error = GetLastError();
            break;
        }
        if (available == 0) break;
        while (available > 0) {
            // fill is below fetch_chunk_bytes here, since a full chunk is reset at once, so want
            // is never 0 and a read of 0 bytes really means the end.
            DWORD want = fetch_chunk_bytes - fill;
            if (want > available) want = available;
            DWORD got = 0;
            if (!WinHttpReadData(request, chunk + fill, want, &got)) {
                error = GetLastError();
                break;
            }
            if (got == 0) {
                more = false;
                break;
            }
            fill += got;
            total += got;
            available -= got < available ? got : available;
            // Tested after each read, so the total can pass the limit by at most one chunk before
            // the fetch is given up.
            if (total > fetch_body_max) {
                error = ERROR_FILE_TOO_LARGE;
                break;
            }
            if (fill == fetch_chunk_bytes) {
                pool_take(pool, chunk);
                fill = 0;
            }
        }
    }
    // A body shorter than the announced length was cut off.
    DWORD announced = 0, size = sizeof announced;
    // Replies without a Content-Length, such as chunked ones, fail this query and are accepted as
    // they came.
    if (!error &&
        WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size,
                            WINHTTP_NO_HEADER_INDEX) &&
        announced != total)
        error = ERROR_WINHTTP_CONNECTION_ERROR;
    if (!error) {
        // The last chunk goes in whole, even if partly filled or empty; r->length tells how much
        // of it counts. A 20000-byte body is one full chunk plus 3616 bytes of the second.
        pool_take(pool, chunk);
        void* flat = NULL;
        pool_flatten(pool, &flat);
        r->body = (uint8_t*)flat;
        r->length = (uint32_t)total;
    } else {
        r->error = error;
    }
    heap_free(chunk);
    pool_destroy_free(pool);
}

}  // namespace

bool http_url_is_https(const wchar_t* url) {
    if (!url) return false;
    const wchar_t* sep = wcsstr(url, L"://");
    if (!sep) return true;
    // The length test rejects longer schemes that merely begin with "https"; the comparison
    // ignores case.
    return sep - url == 5 && _wcsnicmp(url, L"https", 5) == 0;
}

uint32_t http_get(const wchar_t* url, fetch_callback callback, void* user) {
    size_t url_chars = wcslen(url) + 10;
    wchar_t* copy = (wchar_t*)heap_alloc(url_chars * sizeof(wchar_t));
    if (wcsstr(url, L"://")) wcscpy(copy, url);
    else swprintf(copy, url_chars, L"https://%ls", url);

    fetch_result r = {};
    r.user = user;
    r.url.dwStructSize = sizeof r.url;
    // A length of all ones with a NULL pointer asks WinHttpCrackUrl for a pointer into the URL
    // text instead of a copy. That is why copy must outlive the callback.
    r.url.dwSchemeLength = (DWORD)-1;
    r.url.dwHostNameLength = (DWORD)-1;
    r.url.dwUrlPathLength = (DWORD)-1;
    r.url.dwExtraInfoLength = (DWORD)-1;
    first_failure failure;
    if (!WinHttpCrackUrl(copy, 0, 0, &r.url)) {
        // The lengths are still all ones: nothing may be copied from them.
        failure.note(false);
        r.error = failure.error;
        memset(&r.url, 0, sizeof r.url);
        r.url.dwStructSize = sizeof r.url;
        r.url.lpszHostName = copy;   // callbacks print the host on: they get the whole URL
        uint32_t result = callback ? callback(&r) : 0;
        heap_free(copy);
        return result;
    }

    bool secure = r.url.nScheme == INTERNET_SCHEME_HTTPS;
    INTERNET_PORT port = r.url.nPort ? r.url.nPort : (secure ? 443 : 80);
    wchar_t* host = copy_wide(r.url.lpszHostName, r.url.dwHostNameLength);
    // The path runs on into the extra information (the query) in the URL text.
    wchar_t* path = copy_wide(r.url.lpszUrlPath, r.url.dwUrlPathLength + r.url.dwExtraInfoLength);

    const char* build = g_main.build ? g_main.build : "";
    // The conversion fails when the build string and its terminator need more than 64 wide
    // characters; the agent is then empty rather than cut short.
    int ua = MultiByteToWideChar(CP_UTF8, 0, build, -1, r.user_agent, 64);
    if (ua <= 0) r.user_agent[0] = 0;
    r.user_agent[63] = 0;

    HINTERNET session = WinHttpOpen(r.user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    failure.note(session != NULL);
    // No step is skipped after a failure: a NULL handle makes the later calls fail as well, and
    // failure keeps only the first cause.
    HINTERNET connection = WinHttpConnect(session, host, port, 0);
    failure.note(connection != NULL);
    const wchar_t* accept[] = {L"*/*", NULL};
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", path[0] ? path : NULL, NULL,
                                           WINHTTP_NO_REFERER, accept,
                                           secure ? WINHTTP_FLAG_SECURE : 0);
    failure.note(request != NULL);
    failure.note(WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                    WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    failure.note(WinHttpReceiveResponse(request, NULL));
    r.error = failure.error;

    if (request) {
        DWORD status = 0, size = sizeof status;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                WINHTTP_NO_HEADER_INDEX))
            r.status = status;
        SYSTEMTIME utc = {};
        size = sizeof utc;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                                WINHTTP_HEADER_NAME_BY_INDEX, &utc, &size,
                                WINHTTP_NO_HEADER_INDEX) &&
            !SystemTimeToTzSpecificLocalTime(NULL, &utc, &r.last_modified))
            memset(&r.last_modified, 0, sizeof r.last_modified);
    }

    // For any other status the body stays NULL, so a callback sees an error page's status but not
    // its text.
    if (r.error == 0 && r.status == 200) read_body(request, &r);

    uint32_t result = callback ? callback(&r) : 0;
    // Without a callback nobody takes ownership of the body, so it is freed here.
    if (!callback) heap_free(r.body);

    // Closed from the innermost handle outwards: the request belongs to the connection, and that
    // to the session.
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
    heap_free(path);
    heap_free(host);
    heap_free(copy);
    return result;
}

uint32_t md5_file_hex(const wchar_t* path, char** out, uint32_t algorithm) {
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT is enough for hashing and needs no stored key container.
    if (!CryptAcquireContextW(&provider, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return 0;
    wchar_t* own = NULL;
    if (!path) {
        own = (wchar_t*)heap_alloc(32768 * sizeof(wchar_t));
        GetModuleFileNameW(NULL, own, 32768);
        path = own;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    heap_free(own);
    if (file == INVALID_HANDLE_VALUE) {
        CryptReleaseContext(provider, 0);
        return 0;
    }
    uint32_t result = 0;
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider, algorithm, 0, 0, &hash)) {
        uint8_t block[1024];
        bool ok = true;
        for (;;) {
            DWORD got = 0;
            // A successful read of 0 bytes is the end of the file; a failed read clears ok, so the
            // digest of a half-read file is never returned.
            if (!ReadFile(file, block, sizeof block, &got, NULL)) {
                ok = false;
                break;
            }
            if (got == 0) break;
            if (!CryptHashData(hash, block, got, 0)) {
                ok = false;
                break;
            }
        }
        DWORD size = 0, size_length = sizeof size;
        // The digest size is queried, not assumed, so other algorithms work too. MD5 has 16 bytes,
        // giving 32 digits in a 34-byte buffer.
        if (ok && out &&
            CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &size_length, 0) && size) {
            uint8_t* value = (uint8_t*)heap_alloc(size);
            DWORD value_length = size;
            if (CryptGetHashParam(hash, HP_HASHVAL, value, &value_length, 0)) {
                static const char digits[] = "0123456789abcdef";
                char* text = (char*)heap_alloc(2 * (size_t)size + 2);
                for (DWORD i = 0; i < value_length && i < size; ++i) {
                    // High half first: the byte 0xA7 becomes "a7".
                    text[2 * i] = digits[value[i] >> 4];
                    text[2 * i + 1] = digits[value[i] & 15];
                }
                *out = text;
                result = 1;
            }
            heap_free(value);
        }
        // The hash has to go before the provider it was created from.
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    CloseHandle(file);
    return result;
}
