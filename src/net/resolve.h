#pragma once
// Name lookups through the host's system resolver.
#include <string_view>
#include <vector>

#include "net/addr.h"
#include "net/context.h"
#include "util/error.h"

namespace tavrin {

// The addresses of host, both families, in the resolver's order without duplicates. A literal IP
// address is returned as it is. The lookup runs on a helper thread so that the caller can give up
// at ctx's deadline or cancellation; an abandoned lookup finishes on its own in the background.
// At most 64 lookups run at once; further callers wait for a free slot within their deadline.
Result<std::vector<IP>> lookupIP(const Context& ctx, std::string_view host);

}  // namespace tavrin
