// Combat events: the 64-byte record that extensions receive and combat-log
// files store. Its layout is an interface with outside programs: its one
// definition, with every offset pinned, is in the extension authors' header.
#pragma once
#include "sdk/zeqfal_extension.h"
