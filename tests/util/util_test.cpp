// Text codecs, quoting and the JSON writer/reader conventions.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "support/small_stack.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/text.h"

using namespace tavrin;

TEST(Text, Base64IsStrictAndRoundTrips) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string b64 = base64Encode(key);
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(base64Decode(b64), key);
  for (const char* bad : {"AAA", "AA=A", "A===", "AAAA====", "AA\nA", "-_AA", "AB=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;  // AB== has stray bits under the padding
  }
  EXPECT_EQ(base64Decode("AA=="), std::vector<uint8_t>{0});
}

TEST(Text, HexAcceptsEitherCaseAndEncodesLower) {
  EXPECT_EQ(hexDecode("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
  uint8_t b[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(hexEncode(b, 3), "dead01");
}

TEST(Text, QuoteEscapesLikeAStringLiteral) {
  EXPECT_EQ(quote("0.0.0.0:8744"), "\"0.0.0.0:8744\"");
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("héllo"), "\"héllo\"");
}

TEST(Text, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(toLower("0123456789ABCDEF"), "0123456789abcdef");
  EXPECT_EQ(toLower("ÄÖÜ ĀĹ ΣЖ"), "äöü āĺ σж");
  EXPECT_EQ(toLower("AUTO"), "auto");
}

// Each letter maps to its simple lower-case form from the Unicode character database, in every
// script, not only the ones a hand-written table happened to cover.
TEST(Text, LowerCaseFollowsTheUnicodeSimpleMapping) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"ASCII", "AUTO-Net_42", "auto-net_42"},
      {"Latin-1", "\u00C4", "\u00E4"},
      {"Greek", "\u03A3", "\u03C3"},
      {"Cyrillic", "\u0414", "\u0434"},
      {"fullwidth", "\uFF21\uFF3A", "\uFF41\uFF5A"},
      {"Armenian", "\u0531", "\u0561"},
      {"Latin Extended Additional", "\u1E00", "\u1E01"},
      {"Latin B with hook", "\u0181", "\u0253"},
      {"Kelvin sign", "\u212A", "k"},
      {"capital sharp s", "\u1E9E", "\u00DF"},
      {"Deseret (four bytes)", "\U00010400", "\U00010428"},
      {"Georgian", "\u10A0", "\u2D00"},
      {"Greek Extended", "\u1F08", "\u1F00"},
      {"already lower, digits, no case", "\u00DF\u0434\uFF11\u4E2D", "\u00DF\u0434\uFF11\u4E2D"},
      {"mixed scripts in one ID", "Net-\u00C4\u03A3\u0414-\uFF21\u0531\u212A\U00010400",
       "net-\u00E4\u03C3\u0434-\uFF41\u0561k\U00010428"},
      // Bytes that are not UTF-8 (a lone continuation, a stray lead byte, a cut-off sequence, an
      // overlong NUL, an encoded surrogate) pass through unchanged, the letters around them mapped.
      {"invalid UTF-8", "A\x80" "B\xFF" "C\xC3", "a\x80" "b\xFF" "c\xC3"},
      {"overlong and surrogate", "\xC0\x80X\xED\xA0\x80", "\xC0\x80x\xED\xA0\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << c.what;
}

TEST(Json, WriterEscapesHtmlAndControlCharacters) {
  Json j = {{"k", "<a href='x'>&</a>\u2028\x01\n"}};
  EXPECT_EQ(encodeJSON(j), R"({"k":"\u003ca href='x'\u003e\u0026\u003c/a\u003e\u2028\u0001\n"})");
  // Invalid UTF-8 becomes the replacement character.
  EXPECT_EQ(encodeJSON(Json("\xff")), R"("\ufffd")");
}

TEST(Json, IndentedLayoutWithKeysAscendingAndEmptyContainers) {
  Json j = {{"b", Json::array()}, {"a", Json::object()}, {"c", {1, true, nullptr}}};
  EXPECT_EQ(encodeJSON(j, JsonStyle{.indent = true}),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    true,\n    null\n  ]\n}");
}

TEST(Json, WipeStringsEmptiesEveryTextAndKeepsTheShape) {
  auto tree = parseJSON(R"({"key":"secret","list":["a",{"deep":"b","n":1}],"flag":true,"none":null})");
  ASSERT_TRUE(tree);
  wipeStrings(*tree);
  EXPECT_EQ(encodeJSON(*tree), R"({"key":"","list":["",{"deep":"","n":1}],"flag":true,"none":null})");
  // Deep nesting is walked without recursion.
  OJson deep = "x";
  for (int i = 0; i < 100000; ++i) deep = OJson::array({std::move(deep)});
  wipeStrings(deep);
  const OJson* at = &deep;
  while (at->is_array()) at = &(*at)[0];
  EXPECT_EQ(*at, "");
}

TEST(Json, NumbersPrintInTheirShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{3.0, "3"},       {0.5, "0.5"},       {-2, "-2"},         {1e20, "100000000000000000000"},
               {1e21, "1e+21"},  {1.5e300, "1.5e+300"}, {-2.5e-9, "-2.5e-9"}, {123.456, "123.456"},  {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"},
               {123456789012, "123456789012"},       {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(formatJSONNumber(c.v), c.want) << c.v;
  // Decoded replies print every number as a float would: 12.0 prints as 12.
  auto parsed = parseJSON(R"({"a":12.0,"b":1e2,"c":18446744073709551615})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encodeJSON(toGeneric(*parsed), JsonStyle{.numbersAsFloat = true}),
            R"({"a":12,"b":100,"c":18446744073709552000})");
}

TEST(Json, ParseFirstValueIgnoresWhatFollows) {
  auto v = parseFirstJSON(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(parseJSON(R"({"a":1} x)"));
  EXPECT_FALSE(parseFirstJSON(R"({"a":)"));
  EXPECT_FALSE(parseFirstJSON(""));
}

// Nesting is bounded where JSON comes in, and writing cannot run out of stack at any depth: all
// of it on a thread with macOS's default secondary stack.
TEST(Json, HostileNestingOnASmallStack) {
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  ASSERT_TRUE(tavrin::testing::onSmallStack([&] {
    for (size_t depth : {65u, 1000u, 10000u, 100000u}) {
      std::string text = R"({"error":)" + nested(depth, "1") + "}";
      EXPECT_FALSE(parseJSON(text)) << depth;
      EXPECT_FALSE(parseFirstJSON(text)) << depth;
      EXPECT_FALSE(parseFirstGeneric(text)) << depth;
    }
    // What state files and replies need, and well beyond, still reads and writes back.
    auto ok = parseJSON(nested(63, "{\"a\":1}"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(encodeJSON(*ok), nested(63, "{\"a\":1}"));

    // A value built in code, far deeper than any reader lets in, still writes.
    OJson deep = OJson::array();
    OJson* at = &deep;
    for (int i = 0; i < 100000; ++i) at = &at->emplace_back(OJson::array());
    std::string compact = encodeJSON(deep);
    EXPECT_EQ(compact.size(), 2u * 100001);
    OJson shallower = OJson::array();
    at = &shallower;
    for (int i = 0; i < 1000; ++i) at = &at->emplace_back(OJson::array());
    std::string indented = encodeJSON(shallower, JsonStyle{.indent = true});
    EXPECT_EQ(indented.substr(0, 6), "[\n  [\n");
  }));
}

TEST(Json, FieldReaderMatchesWithoutCaseAndKeepsLastMatch) {
  auto v = parseJSON(R"({"networkid":"a","NetworkID":"b","On":"yes","on":true,"extra":1})");
  ASSERT_TRUE(v);
  FieldReader r(*v, "req");
  std::string id;
  bool on = false;
  r.text("NetworkID", id);
  r.boolean("On", on);
  EXPECT_EQ(id, "b");
  EXPECT_TRUE(on);  // the wrong-typed member is skipped, the good one taken
  EXPECT_TRUE(r.error());
  EXPECT_NE(r.error().message().find("\"On\""), std::string::npos);
}

TEST(Json, FieldReaderRefusesNumbersThatAreNotWholeOrInRange) {
  for (const char* text : {R"({"n":1.5})", R"({"n":1e3})", R"({"n":18446744073709551615})", R"({"n":"1"})"}) {
    auto v = parseJSON(text);
    ASSERT_TRUE(v) << text;
    FieldReader r(*v, "");
    int64_t n = 7;
    r.integer("n", n);
    EXPECT_TRUE(r.error()) << text;
    EXPECT_EQ(n, 7) << text;
  }
}
TEST(Fd, WriteAllWritesPastShortWritesAndNamesItsFailures) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd rd(p[0]), wr(p[1]);
  const std::string big(1 << 20, 'x');  // larger than a pipe's buffer: several short writes
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  Error err = writeAll(wr.get(), big, "the pipe");
  wr.reset();
  reader.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), big.size());

  Fd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly);
  err = writeAll(readOnly.get(), "x", "/dev/null");
  EXPECT_EQ(err.message(), std::string("write /dev/null: ") + std::strerror(EBADF));
}
