// Deliberately wrong: the engine is below the daemon, so this must not compile (see the
// LayerRule test in tests/CMakeLists.txt).
#include "daemon/daemon.h"
