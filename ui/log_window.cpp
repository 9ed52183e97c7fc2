#include "ui/log_window.h"

void logwnd_hookerr_draw(panel_record*, uint32_t, uint32_t) {}
