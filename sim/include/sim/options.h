// The fault window's text form, for code that still includes it under this name: it lives in
// sim/faults.h, and the command line in cli/options.h.
#pragma once

#include "sim/faults.h"
