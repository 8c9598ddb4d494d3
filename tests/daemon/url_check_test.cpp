// The controller address check and the typed reads of reply values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

TEST(ReplyReaders, ReadOnlyTheNamedType) {
  Json m = Json::parse(R"({
    "text": "hi", "num": 7.9, "neg": -7.9, "big": 1e30, "small": -1e30,
    "beyond53": 9007199254740993, "umax": 18446744073709551615,
    "numtext": "5", "yes": true, "no": false, "null": null,
    "obj": {"a": 1}, "list": [1, 2]
  })");

  EXPECT_EQ(replyText(m, "text"), "hi");
  for (const char* k : {"num", "yes", "null", "obj", "list", "missing"}) EXPECT_EQ(replyText(m, k), "") << k;

  struct IntCase {
    const char* key;
    int64_t want;
    bool present;
  } ints[] = {
      {"num", 7, true},
      {"neg", -7, true},
      {"big", std::numeric_limits<int64_t>::max(), true},
      {"small", std::numeric_limits<int64_t>::min(), true},
      {"beyond53", 9007199254740992, true},  // read as a 64-bit float, as every number is
      {"umax", std::numeric_limits<int64_t>::max(), true},
      {"numtext", 0, false},
      {"yes", 0, false},
      {"null", 0, false},
      {"missing", 0, false},
  };
  for (const auto& c : ints) {
    bool present = !c.present;
    EXPECT_EQ(replyInt(m, c.key, &present), c.want) << c.key;
    EXPECT_EQ(present, c.present) << c.key;
  }

  EXPECT_TRUE(replyBool(m, "yes"));
  for (const char* k : {"no", "text", "num", "null", "missing"}) EXPECT_FALSE(replyBool(m, k)) << k;

  ASSERT_NE(replyObject(m, "obj"), nullptr);
  EXPECT_EQ((*replyObject(m, "obj"))["a"], 1);
  EXPECT_EQ(replyObject(m, "list"), nullptr);
  EXPECT_EQ(replyObject(m, "null"), nullptr);
  ASSERT_NE(replyList(m, "list"), nullptr);
  EXPECT_EQ(replyList(m, "list")->size(), 2u);
  EXPECT_EQ(replyList(m, "obj"), nullptr);

  // A reply that is not an object reads as all zero values.
  Json notObject = Json::array({1});
  EXPECT_EQ(replyText(notObject, "text"), "");
  EXPECT_EQ(replyInt(notObject, "num"), 0);
  EXPECT_EQ(replyObject(notObject, "obj"), nullptr);
}

}  // namespace
}  // namespace tavrin
