#pragma once
// The one refusal error of the proxies: a destination refused by policy rather than
// unreachable. A dial returns it, the server answers it with its own reply codes, and an exit's
// refusal comes back as it through the SOCKS5 client.
#include "util/error.h"

namespace tavrin {

// Recognise it with isNotAllowed(), which also sees it through wrapping.
inline const Error errNotAllowed("destination not allowed", ErrKind::NotAllowed);
inline bool isNotAllowed(const Error& err) { return err.is(ErrKind::NotAllowed); }

}  // namespace tavrin
