// Web fetch (one synchronous HTTP(S) GET through WinHTTP on the calling thread) and file
// digests (CryptoAPI). Nothing here keeps state; run http_get on a thread of its own.
#pragma once
#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>
#include <stdint.h>

constexpr uint32_t fetch_chunk_bytes = 16384;
constexpr uint32_t fetch_body_max = 256u << 20;  // a longer body is an error

// Built on http_get's stack; valid only during the callback.
struct fetch_result {
    URL_COMPONENTS url;        // cracked URL; pointers into http_get's copy of it
    uint32_t status;           // HTTP status; 0 when there was none
    uint32_t error;            // last error of the first step that failed; 0 when all succeeded
    SYSTEMTIME last_modified;  // Last-Modified in local time; all zero when missing
    uint8_t* body;             // only with error 0 and status 200: tracked block, owned by the
                               // callback (heap_free it, or keep it); NULL otherwise
    uint32_t length;           // body bytes
    void* user;
    wchar_t user_agent[64];    // the build string
};
static_assert(sizeof(URL_COMPONENTS) == 104, "URL_COMPONENTS layout");

typedef uint32_t (*fetch_callback)(fetch_result* result);

// GETs url ("https://" is assumed without a scheme), calls callback exactly once whatever
// happened and returns its result (0 without a callback). A URL that does not crack
// (an unknown scheme, no host) reaches the callback with error set and nothing sent. Certificate checks stay on; a
// body that cannot be read completely, or is longer than fetch_body_max, sets error.
uint32_t http_get(const wchar_t* url, fetch_callback callback, void* user);

// true for an https:// URL or one without a scheme (which http_get fetches over HTTPS).
bool http_url_is_https(const wchar_t* url);

// Lower-case hexadecimal digest of a file (NULL: the process's executable) into a new
// tracked buffer of 2 x digest size + 2 bytes in *out. algorithm is an ALG_ID (CALG_MD5).
// 1 on success; 0 when the file cannot be read or hashed (nothing stored).
uint32_t md5_file_hex(const wchar_t* path, char** out, uint32_t algorithm);
