// The URL host reader: what it reads from an absolute URL and what it refuses.
#include <gtest/gtest.h>

#include "net/url.h"

namespace tavrin {
namespace {

// Runs readUrlAuthority over a table of URLs and compares the parts of each accepted one with its
// row. urlHost gets the same URL and must agree: the same host, or an empty string where the
// reader refuses.
TEST(ReadUrlAuthority, Table) {
  struct Case {
    std::string url;
    bool ok;
    // The defaults let a refused row stop after ok.
    std::string scheme = "", host = "", port = "", zone = "";
    bool userinfo = false;
  };
  const Case cases[] = {
      {"https://ctl.example", true, "https", "ctl.example", "", "", false},
      {"HTTPS://CTL.Example:8443/base?x#y", true, "https", "ctl.example", "8443", "", false},
      {"https://user:pw@ctl.example:8443/x", true, "https", "ctl.example", "8443", "", true},
      {"https://@ctl.example", true, "https", "ctl.example", "", "", true},
      {"http://[::1]:8080", true, "http", "::1", "8080", "", false},
      {"http://[0:0::1]", true, "http", "::1", "", "", false},
      {"http://[FE80::1%25en0]:80/", true, "http", "fe80::1", "80", "en0", false},
      {"http://[fe80::1%en0]", true, "http", "fe80::1", "", "en0", false},
      {"http://127.1:8080", true, "http", "127.0.0.1", "8080", "", false},
      {"http://0x7f000001", true, "http", "127.0.0.1", "", "", false},
      {"http://2130706433/", true, "http", "127.0.0.1", "", "", false},
      {"http://0177.0.0.1", true, "http", "127.0.0.1", "", "", false},
      {"http://127.0.0.256", true, "http", "127.0.0.256", "", "", false},  // a name, not an address
      {"http://1.2.3.4.5", true, "http", "1.2.3.4.5", "", "", false},
      {"http://host:/", true, "http", "host", "", "", false},
      {"a+b-c.d://host", true, "a+b-c.d", "host", "", "", false},
      {"https://h:65535", true, "https", "h", "65535", "", false},
      {"", false},
      {"ctl.example", false},
      {"ctl.example:443", false},
      {"https://", false},
      {"https:///api", false},
      {"https:/ctl.example", false},
      {"1https://ctl.example", false},
      {"https://:443", false},
      {"https://u@", false},
      {"https://exa mple.com", false},
      {"https://exa%41mple.com", false},
      {"https://a@b@ctl.example", false},
      {"https://ctl.example:port/", false},
      {"https://ctl.example:65536", false},
      {"https://ctl.example:-1", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://[::g]", false},
      {"http://[fe80::1%]", false},
      {"http://[fe80::1%25a/b]", false},
      {std::string(41, 'a') + "://host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = readUrlAuthority(c.url);
    // Must stop the test on a mismatch, as the checks below read through a. The message takes the
    // host or the error, whichever a holds.
    ASSERT_EQ(a.ok(), c.ok) << (a.ok() ? a->host : a.error().message());
    EXPECT_EQ(urlHost(c.url), c.ok ? c.host : "");
    // A refused URL has no parts to compare.
    if (!c.ok) continue;
    EXPECT_EQ(a->scheme, c.scheme);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->zone, c.zone);
    EXPECT_EQ(a->hasUserinfo, c.userinfo);
  }
}

}  // namespace
}  // namespace tavrin
