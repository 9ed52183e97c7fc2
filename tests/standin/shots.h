// Screenshots of the module's windows in and after the scripted fight (--shots FOLDER
// SCRIPT): from the game's first frame the game thread plays a script of what a player
// does (keys, mouse moves and clicks on the game window, a target) and a shot of the frame
// is saved to FOLDER at each "shot" line.
//
// Script lines (# starts a comment):
//   fight MS         nothing until MS milliseconds of the fight's script have passed
//   outcome          nothing until the windows show the fight's outcome
//   state N          the game moves to state N (in 11, the world's own, the mouse is the game's)
//   key VK           a key pressed and let go (VK in decimal or 0x hex)
//   move X Y         the mouse moved to X, Y of the client area
//   click X Y        a left click there; rclick X Y: a right click
//   wheel N          the wheel turned N notches (negative: towards the player)
//   target ID        the player targets the agent with that id (0: none)
//   wait MS          nothing for MS milliseconds
//   shot NAME        the next presented frame saved to FOLDER\NAME.png
#pragma once
#include <windows.h>

extern const wchar_t* shots_folder;   // NULL unless --shots was given

bool shots_option(int argc, wchar_t** argv, int* i);
// The player's ini for the shots, after the fight's: plain keys open the windows.
void shots_settings();
// Once per game frame on the game thread.
void shots_frame();
// True while the script has lines left.
bool shots_running();
// Inside Present on the render thread: the due shot saved with save.
void shots_present(bool (*save)(const wchar_t* path));
