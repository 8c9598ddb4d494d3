// macOS has no splice: relays copy through a buffer there.
#include "net/conn.h"
#include "net/splice_pipe.h"

namespace tavrin {

SplicePipe::SplicePipe(Fd r, Fd w, size_t capacity) : r_(std::move(r)), w_(std::move(w)), capacity_(capacity) {}
SplicePipe::~SplicePipe() = default;

std::unique_ptr<SplicePipe> SplicePipe::open() { return nullptr; }
Result<size_t> SplicePipe::fillFrom(int) { return Error("splicing not supported"); }
Result<size_t> SplicePipe::drainTo(int) { return Error("splicing not supported"); }
size_t splicePipesOpen() { return 0; }

}  // namespace tavrin
