#pragma once
// The state words of a network's status and the words of its settings, each
// an enumeration, and the one table that gives their texts. The daemon writes
// these texts on /status; the command line reads them back from there.
#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin {

// Where a network stands with its controller and its tunnel.
enum class NetState : uint8_t { RequestingConfiguration, OK, Error, ControllerUnreachable, NotFound, AccessDenied };

// The state of one exit or proxy feature: using an exit, offering to be one,
// using a proxy exit, offering to be one. None is written as an empty text.
enum class SubState : uint8_t { None, Active, Waiting, Unavailable, Serving, Error };

// How a network reaches the mesh: through a network adapter, or only through
// a local proxy.
enum class NetMode : uint8_t { Adapter, Proxy };

namespace words {

inline constexpr std::array<std::string_view, 6> kNetStates = {
    "REQUESTING_CONFIGURATION", "OK", "ERROR", "CONTROLLER_UNREACHABLE", "NOT_FOUND", "ACCESS_DENIED"};
inline constexpr std::array<std::string_view, 6> kSubStates = {"", "active", "waiting", "unavailable", "serving",
                                                               "error"};
inline constexpr std::array<std::string_view, 2> kModes = {"", "proxy"};

}  // namespace words

// An exit choice that follows the network's default exit instead of naming a device.
inline constexpr std::string_view kExitFollowNetwork = "auto";

constexpr std::string_view wordText(NetState s) { return words::kNetStates[static_cast<size_t>(s)]; }
constexpr std::string_view wordText(SubState s) { return words::kSubStates[static_cast<size_t>(s)]; }
constexpr std::string_view wordText(NetMode m) { return words::kModes[static_cast<size_t>(m)]; }

// The mode a stored mode text stands for: only the exact proxy word selects
// proxy mode; any other text, as a hand-edited file may hold, is the adapter.
constexpr NetMode modeOf(std::string_view stored) {
  return stored == wordText(NetMode::Proxy) ? NetMode::Proxy : NetMode::Adapter;
}

}  // namespace tavrin
