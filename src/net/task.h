#pragma once
// Threads with stacks of a chosen size live in util/thread.h; this name stays for the units that
// still include it here.
#include "util/thread.h"
