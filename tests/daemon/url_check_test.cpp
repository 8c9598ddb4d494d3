// The controller address check.
#include <gtest/gtest.h>

#include "daemon/controller.h"

namespace tavrin {
namespace {

constexpr const char* kInvalid = "the controller address is not a valid URL";
constexpr const char* kHttps = "the controller address must start with https://";

TEST(CheckControllerURL, Table) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"https://controller.example.com", nullptr},
      {"HTTPS://controller.example.com/base/", nullptr},
      {"https://controller.example.com:8443", nullptr},
      {"https://203.0.113.7", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"HTTP://127.0.0.1:8080", nullptr},
      {"http://127.9.8.7", nullptr},
      {"http://localhost", nullptr},
      {"http://localhost:9000/ctl", nullptr},
      {"http://[::1]:8080", nullptr},
      {"http://example.com", kHttps},
      {"http://10.0.0.1:80", kHttps},
      {"http://0.0.0.0:80", kHttps},
      {"http://[::2]:80", kHttps},
      {"http://localhost.example.com", kHttps},
      {"http://127.0.0.1.example.com", kHttps},
      {"ftp://controller.example.com", kHttps},
      {"wss://controller.example.com", kHttps},
      {"controller.example.com", kInvalid},
      {"controller.example.com:443", kInvalid},
      {"", kInvalid},
      {"https://", kInvalid},
      {"https:///api", kInvalid},
      {"https:/controller.example.com", kInvalid},
      {"1https://controller.example.com", kInvalid},
      {"https://user@controller.example.com", kInvalid},
      {"https://user:secret@controller.example.com", kInvalid},
      {"http://user@127.0.0.1:8080", kInvalid},
      {"https://exa mple.com", kInvalid},
      // Plain HTTP only for the loopback texts themselves: other spellings of them are names or
      // numbers the resolver may read differently.
      {"http://LOCALHOST:8080", kHttps},
      {"http://Localhost", kHttps},
      {"http://0x7f000001:8080", kHttps},
      {"http://2130706433:8080", kHttps},
      {"http://127.1:8080", kHttps},
      {"http://0177.0.0.1:8080", kHttps},
      {"http://127.000.0.1:8080", kHttps},
      {"http://[::ffff:127.0.0.1]:8080", nullptr},
      {"https://0x7f000001:8080", nullptr},
      {"https://127.0.0.1:8080/%zz", kInvalid},
      {"https://127.0.0.1:8080/a%2", kInvalid},
      {"https://127.0.0.1:8080/?q=%", kInvalid},
      {"https://127.0.0.1:8080/a%2Fb?q=%41", nullptr},
  };
  for (const auto& c : cases) {
    Error err = checkControllerURL(c.url);
    if (c.want) {
      EXPECT_EQ(err.message(), c.want) << c.url;
    } else {
      EXPECT_FALSE(err) << c.url << ": " << err.message();
    }
  }
}

}  // namespace
}  // namespace tavrin
