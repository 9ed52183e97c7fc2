#include "game/present.h"

DWORD WINAPI present_hook_install(void*) { return 0; }
