#include "ui/area_buffs.h"

// Least form until the computation lands: the request is accepted and does nothing.
void CALLBACK areabuffs_compute_apc(ULONG_PTR) {}
