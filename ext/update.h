// Self-update: the version check against the update server, the download of
// the new module into the add-on folder, its verification, the state that the
// update notice ("vercheck" panel) shows, and the launch of the installer.
//
// Nothing downloaded is offered or launched before it passed every check: the
// body is written to a temporary file, which must match the server's MD5 text
// and be a 64-bit DLL exporting c_closeandupdate; only then is it moved to its
// ".dll_update" name and the notice marked verified. The button re-checks the
// file before it starts the installer, and the export is found by reading the
// file, never by loading it into the game.
#pragma once
#include <windows.h>
#include <stdint.h>

struct fetch_result;
struct main_state;
struct panel_record;

// Server paths (after the host) of the module's MD5 text and of the module.
#define UPDATE_MD5_PATH L"/zeqfal/x64/d3d11.dll.md5sum"
#define UPDATE_MODULE_PATH L"/zeqfal/x64/d3d11.dll"
constexpr uint32_t update_text_bytes = 384;     // remote digest and error texts
constexpr uint32_t update_url_chars = 1024;
constexpr uint32_t update_arguments_chars = 384; // of the game's command line

// panel_state of the "vercheck" panel.
struct update_notice_state {
    uint8_t started;    // the download thread was started
    uint8_t verified;   // the download passed its checks, or the button was pressed
    uint8_t unused[6];
    char* error;        // 384-byte tracked text of the button's failure; NULL when none
};
static_assert(sizeof(update_notice_state) == 16, "update_notice_state layout");

// The server's address: the "update_host" key of [session] in g_main.ini_path
// (host and optional port, or a full "https://" prefix), default
// ZEQFAL_UPDATE_HOST. A host is fetched over HTTPS with certificate checks; a
// value naming another scheme is refused and nothing is fetched.
// Tests point update_base_url at a loopback server ("http://127.0.0.1:port/x"):
// when set it is used as it stands, before the path.
extern const wchar_t* update_base_url;
// Fills out (update_url_chars) with the URL of path; false when the configured
// host is refused (logged) or is still the placeholder (nothing to ask).
bool update_url(wchar_t* out, const wchar_t* path);

// Pause before the check runs again while events_suppressed is set (120000 ms;
// tests shorten it).
extern uint32_t update_recheck_ms;

// Thread procedures (parameter unused); each performs one http_get and returns
// its result. The check thread is what settings start when check_version3 is on.
DWORD WINAPI update_check_thread(void* parameter);
DWORD WINAPI update_download_thread(void* parameter);
// The http_get callbacks: pass g_main and the result on; both return 0.
uint32_t update_check_done(fetch_result* result);
uint32_t update_download_done(fetch_result* result);
// Compares the server's MD5 text and file date with the running module's and
// creates the notice when the server's copy differs and is not older; re-arms
// the check while events_suppressed is set.
void update_on_version_info(main_state* s, fetch_result* result);
// Stores, verifies and names the downloaded module; marks the notice verified.
void update_on_download(main_state* s, fetch_result* result);

// "<addon_dir>\<own base name>.dll_update" into out (MAX_PATH characters);
// false when it does not fit.
bool update_file_path(wchar_t* out);

// The notice's draw callback on the render thread: while the panel is visible
// it sizes its blobs and title and draws the two files' dates and digests and
// the hints; when a Direct3D 11 entry or the add-on route started the module,
// its first call starts the download and later calls draw the error or the
// "update and restart" button.
void update_notice_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// The notice's state block; NULL while the panel has none.
update_notice_state* update_notice_state_of(panel_record* record);
// Whether "update and restart" is enabled: the download was verified, the
// self agent is not in combat, and a Direct3D 11 entry or the add-on route
// started the module (the button exists only then).
bool update_notice_button_enabled(panel_record* record);
// The button's action: re-checks the update file (digest and module shape),
// starts the installer in the file's rundll32 entry with "<pid>,<command line>"
// and waits until the installer's process ends (it ends the game meanwhile),
// at most update_installer_wait_ms; sets verified. A failure sets the state's
// error text and posts a channel-9 warning.
void update_notice_press(panel_record* record);

// Starts "<system>\rundll32.exe "<update>",c_closeandupdate "<arguments>"";
// elevated processes ask through the shell ("runas"). Returns the installer's
// process handle (the caller closes it), or NULL when none was started. Tests
// replace it.
extern HANDLE (*update_launch_installer)(const wchar_t* update_path, const wchar_t* arguments);
HANDLE update_launch_installer_process(const wchar_t* update_path, const wchar_t* arguments);
extern uint32_t update_installer_wait_ms;   // 120000; tests shorten it
