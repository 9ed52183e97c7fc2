#include "ui/area_stats.h"

// Least form until the computation lands: the request is accepted and does nothing.
void CALLBACK areastats_compute_apc(ULONG_PTR) {}
