// The controller addresses that exit routing pins outside the tunnel.
#include <gtest/gtest.h>

#include "daemon/pins.h"

namespace tavrin {
namespace {

using Lines = std::vector<std::string>;

// The calls share one Network, and lookup returns whatever answer holds at that moment, so
// reassigning answer between calls plays a resolver whose replies change.
TEST(ControllerPins, KeepsLastGoodIPv4Answer) {
  Network n;
  n.Controller = "https://ctl-pins.example:8443/api";
  std::vector<std::string> asked;
  Result<std::vector<IP>> answer = std::vector<IP>{};
  auto lookup = [&](const std::string& host) -> Result<std::vector<IP>> {
    asked.push_back(host);
    return answer;
  };
  auto ips = [](std::initializer_list<const char*> texts) {
    std::vector<IP> v;
    for (auto t : texts) v.push_back(*parseIP(t));
    return v;
  };

  EXPECT_EQ(controllerPins(n, lookup), Lines{}) << "never resolved";
  answer = ips({"2001:db8::1", "192.0.2.1", "::ffff:192.0.2.2"});
  EXPECT_EQ(controllerPins(n, lookup), (Lines{"192.0.2.1", "192.0.2.2"}));
  answer = Error("lookup ctl-pins.example: no such host");
  EXPECT_EQ(controllerPins(n, lookup), (Lines{"192.0.2.1", "192.0.2.2"})) << "failed lookup keeps the old list";
  answer = ips({"2001:db8::2"});
  EXPECT_EQ(controllerPins(n, lookup), (Lines{"192.0.2.1", "192.0.2.2"})) << "IPv6 only keeps the old list";
  answer = ips({"192.0.2.9"});
  EXPECT_EQ(controllerPins(n, lookup), Lines{"192.0.2.9"}) << "a new answer replaces the list";
  // Each of the five calls asks again, also while an old list is held, and passes the bare host
  // without scheme, port or path.
  EXPECT_EQ(asked, Lines(5, "ctl-pins.example"));
}

TEST(ControllerPins, HostNameOfTheURL) {
  struct Case {
    std::string url;
    std::string host;  // what is looked up; "" for no lookup at all
  };
  // Brackets come off an IPv6 literal, and user info and port are cut away. A missing scheme, an
  // empty host or a port that is not a number means no lookup.
  const Case cases[] = {
      {"https://ctl-a.example", "ctl-a.example"},
      {"https://user:pw@ctl-b.example:8443/x?y#z", "ctl-b.example"},
      {"http://[2001:db8::5]:8080/", "2001:db8::5"},
      {"https://203.0.113.9", "203.0.113.9"},
      {"ctl-c.example", ""},
      {"https:///path", ""},
      {"", ""},
      {"https://ctl-d.example:port/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Network n;
    n.Controller = c.url;
    std::string asked;
    // The failing answer is irrelevant here: asked starts empty for each case, so it stays "" only
    // if lookup never ran or was given an empty host.
    controllerPins(n, [&](const std::string& host) -> Result<std::vector<IP>> {
      asked = host;
      return Error("no");
    });
    EXPECT_EQ(asked, c.host);
  }
}

// Without a lookup argument the default one is used; a literal address needs no name server to
// resolve.
TEST(ControllerPins, AddressLiteralThroughSystemResolver) {
  Network n;
  n.Controller = "https://203.0.113.77:443";
  EXPECT_EQ(controllerPins(n), Lines{"203.0.113.77"});
}

}  // namespace
}  // namespace tavrin
