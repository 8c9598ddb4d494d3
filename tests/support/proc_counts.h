#pragma once
// Threads, descriptors and resident memory of this test process, for tests that check that
// an operation leaves nothing behind.
#include <chrono>

namespace tavrin::testing {

int threadCount();
int fdCount();
// Resident memory in KiB; -1 when the system does not say.
long residentKiB();
// Resident anonymous memory in KiB (the heap, stacks and buffers, not the mapped program); -1
// when the system does not say.
long anonymousKiB();

// Waits up to `wait` for the counts to come down to the values. A thread that
// has been joined can still be listed under /proc for a moment, so a count
// taken right after an operation may be one too high; compare with this.
bool settlesTo(int threads, int fds, std::chrono::milliseconds wait = std::chrono::seconds(5));
bool threadsSettleTo(int threads, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace tavrin::testing
