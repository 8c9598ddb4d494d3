#pragma once
// Where the agent keeps its files and how its client finds its daemon: what both the client and
// the daemon read, the same way, from the environment.
#include <string>

namespace tavrin {

inline constexpr const char* kVersion = "0.1.0";

// The state directory: TAVRIN_STATE when set and not empty, else /var/lib/tavrin.
std::string stateDir();

// The local API address: TAVRIN_API when set and not empty, else 127.0.0.1:8744.
// Read once, when first asked for.
const std::string& apiAddress();

// The token file: "authtoken" in the state directory.
std::string tokenPath();

}  // namespace tavrin
