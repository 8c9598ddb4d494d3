// Reading whole files, what a killed save leaves behind, and what removing it must never touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/secfile.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Whole files of every size around the read buffer's first size and its growth, and a FIFO,
// whose size is unknown until it ends.
TEST(ReadFileAll, EverySizeAndAStreamOfUnknownLength) {
  TempDir dir;
  for (size_t size : {0, 1, 4095, 4096, 4097, 8193, 100000}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = char('a' + i % 26);
    writeFile(dir / "f", text);
    auto got = readFileAll(dir / "f");
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, text) << size;
  }
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string streamed(10000, 'z');
  std::thread writer([&] { writeFile(fifo, streamed); });
  auto got = readFileAll(fifo);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, streamed);
  EXPECT_FALSE(readFileAll(dir / "missing"));
}

TEST(StaleTemporaries, OnlyOurOwnLeftoversGo) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere / "precious";
  writeFile(target, "keep me");
  struct Case {
    std::string name;
    enum Kind { File, Link, Dir, Foreign } kind;
    bool removed;
  } cases[] = {
      {"state.json.0123456789ab.tmp", Case::File, true},
      {"state.json.ffffffffffff.tmp", Case::File, true},
      {"state.json", Case::File, false},                      // the file itself
      {"state.json.tmp", Case::File, false},
      {"state.json.0123456789AB.tmp", Case::File, false},     // not the digits we write
      {"state.json.0123456789a.tmp", Case::File, false},
      {"state.json.0123456789abc.tmp", Case::File, false},
      {"state.json.0123456789ab.tmp.1", Case::File, false},
      {"xstate.json.0123456789ab.tmp", Case::File, false},
      {"authtoken.0123456789ab.tmp", Case::File, false},      // another file's
      {"state.json.aaaaaaaaaaaa.tmp", Case::Link, false},     // a link is nobody's leftover
      {"state.json.bbbbbbbbbbbb.tmp", Case::Dir, false},
      {"state.json.cccccccccccc.tmp", Case::Foreign, false},  // another user's (as root only)
  };
  size_t want = 0;
  for (const auto& c : cases) {
    std::string p = dir / c.name;
    switch (c.kind) {
      case Case::File: writeFile(p, "x"); break;
      case Case::Link: ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); break;
      case Case::Dir: std::filesystem::create_directory(p); break;
      case Case::Foreign:
        if (geteuid() != 0) continue;
        writeFile(p, "x");
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        break;
    }
    want += c.removed;
  }
  EXPECT_EQ(removeStaleTemporaries(dir / "state.json"), want);
  for (const auto& c : cases) {
    if (c.kind == Case::Foreign && geteuid() != 0) continue;
    struct stat st {};
    EXPECT_EQ(lstat((dir / c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(readFile(target), "keep me");
  // A directory that is not there is nothing to clean.
  EXPECT_EQ(removeStaleTemporaries(dir / "missing/state.json"), 0u);
}

}  // namespace
}  // namespace tavrin
