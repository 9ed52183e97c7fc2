// Present and frame hooks: the hook-installer thread that start-up starts once
// main initialisation has succeeded.
#pragma once
#include <windows.h>

// Thread procedure; the argument is not read. Returns 0.
// So far it installs nothing: the overlay's hooks come with the frame code.
DWORD WINAPI present_hook_install(void* unused);
