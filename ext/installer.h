// Update installer: the rundll32 entry c_closeandupdate of the downloaded
// update file. It runs outside the game (only process attach has run in its
// process), finds the game process and the one module in it that is this
// product, ends the game, puts the update in the module's place and starts the
// game again with its former parameters. Every failure is a message box.
//
// The module file is never left half written: the update is copied beside it,
// the copy is compared with the update, and a replacing move puts it in place;
// on any failure the old module stays as it was. The game's modules are
// recognised by reading their export tables from their files, not by loading
// them.
#pragma once
#include <windows.h>
#include <stdint.h>

// How far the installer got; installer_done once the game was started again.
enum installer_result : uint32_t {
    installer_done = 0,
    installer_no_process = 1,     // the game process cannot be opened
    installer_no_update = 2,      // no "*.dll_update" in the game's add-on folder
    installer_bad_update = 3,     // the update file is not a complete module with the entry
    installer_no_modules = 4,     // the game's module list cannot be read
    installer_multiple = 5,       // two modules in the game are this product
    installer_not_found = 6,      // none is
    installer_locked = 7,         // the module stayed in use after the game ended
    installer_copy_failed = 8,    // the old module is still in place
    installer_restart_failed = 9, // the module was replaced, the game did not start
};

// The game's process id and its parameters from the entry's argument text
// ("\"<pid>,\"<game path>\" <parameters>\""); parameters gets at most
// `chars` - 1 characters.
void installer_parse(const char* arguments, uint32_t* process_id, wchar_t* parameters, uint32_t chars);

// The whole installation; shows each failure through installer_message.
uint32_t installer_run(const char* arguments);

// A message box without owner (MessageBoxW); tests replace it.
extern void (*installer_message)(const wchar_t* text);
void installer_message_box(const wchar_t* text);

// Attempts at opening the module exclusively after the game ended, and the
// pause between them (10 and 500 ms; tests shorten the pause).
extern uint32_t installer_open_attempts;
extern uint32_t installer_open_wait_ms;

extern "C" void CALLBACK c_closeandupdate(HWND window, HINSTANCE instance, LPSTR arguments, int show);
