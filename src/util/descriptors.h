#pragma once
// The process's budget of file descriptors. Work that outside parties can multiply (proxy
// clients and their upstream connections) takes descriptors only while a reserve stays free for
// the daemon's own work: state saves, the local API, controller requests and tunnels.
#include <cstddef>

namespace tavrin {

// Raises the soft limit on open descriptors to what the hard limit (and, on macOS, the kernel's
// per-process cap) allows. Best effort: the limit stays as it was when the system refuses.
void raiseDescriptorLimit();

// The current soft limit on open descriptors.
size_t descriptorLimit();

}  // namespace tavrin
