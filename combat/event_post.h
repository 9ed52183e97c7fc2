// The queued event record and its posters live with the event intake.
#pragma once
#include "combat/intake.h"
