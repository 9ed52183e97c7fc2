// The scripted fight of the stand-in game (--fight): a squad meets a boss-like
// foe on the game thread, through the hook sites and messages the game uses.
#pragma once
#include <windows.h>
#include <stdint.h>

extern bool fight_wanted;          // --fight was given
extern volatile LONG fight_done;   // the script has run to its end
extern volatile LONG fight_shot_due;   // set when the windows show the fight's outcome
extern int fight_soak_minutes;         // --soak N: the fight again and again for N minutes
extern int fight_repeats;              // --fights N: the fight N times over

void fight_settings();   // the player's ini for the fight, before the module starts
void fight_frame();      // once per game frame on the game thread
void fight_report();     // what the module made of the fight, printed
uint32_t fight_time_ms();  // ms since the script's first frame (0 before it)

// Offered by the stand-in's main file.
void out(const char* format, ...);
uint8_t* image_end();
