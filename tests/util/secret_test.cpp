// Secret: text that is handed on deliberately and compared without leaking its length or content through time.
#include <gtest/gtest.h>

#include "util/secret.h"

using namespace tavrin;

TEST(Secret, TakesTextOverAndEmptiesTheSource) {
  // Common string implementations keep 5 characters inside the object and 48 on the heap. Moving
  // the short one copies its bytes, so both lengths are tried.
  for (std::string text : {std::string("short"), std::string(48, 'a')}) {
    std::string source = text;
    Secret s(std::move(source));
    EXPECT_EQ(s.view(), text);
    EXPECT_TRUE(source.empty());

    Secret moved(std::move(s));
    EXPECT_EQ(moved.view(), text);
    // The standard leaves a moved-from string's content unspecified; a Secret promises more, being
    // empty after a move.
    EXPECT_TRUE(s.empty());

    Secret assigned;
    std::string again = text;
    assigned = std::move(again);
    EXPECT_EQ(assigned.reveal(), text);
    EXPECT_TRUE(again.empty());

    Secret copy = assigned;
    EXPECT_EQ(copy.view(), text);
    // Clearing the copy must leave `assigned` intact, which shows that they do not share their
    // text.
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(assigned.view(), text);
  }
}

// Besides a last character differing in case, the cases try a prefix in both directions. An empty
// secret matches nothing, not even empty input.
TEST(Secret, MatchesOnlyTheSameNonEmptyText) {
  struct Case {
    const char* secret;
    const char* presented;
    bool match;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeF", false},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef", false},
      {"0123456789abcdef", "0123456789abcdef0123456789abcdef", false},
      {"abc", "", false},
      {"", "", false},
      {"", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Secret(std::string_view(c.secret)).matches(c.presented), c.match) << c.secret << " / " << c.presented;
}

