// What a DLL file is, read from the file without loading it: the one reader of
// module headers and export tables, used before anything outside the game's own
// files is loaded or run (extensions, downloaded updates, the installer's
// targets).
#pragma once
#include <windows.h>
#include <stdint.h>

enum pe_file_status : uint32_t {
    pe_file_ok = 0,
    pe_file_unreadable = 1,   // cannot be opened or mapped
    pe_file_malformed = 2,    // not a PE file, or cut short
    pe_file_wrong_kind = 3,   // not an x64 DLL
    pe_file_no_export = 4,
};

// pe_file_ok when path is a complete 64-bit DLL image (headers and every
// section inside the file, sections inside the image) that exports export_name
// (NULL: any export table or none); otherwise why not.
pe_file_status pe_file_check(const wchar_t* path, const char* export_name);

// What was wrong, for log lines ("not a 64-bit DLL").
const char* pe_file_status_text(pe_file_status status);
