// The lockdown rules into the firewall: nftables on Linux, a pf anchor on macOS.
#include <unistd.h>

#include <charconv>
#include <string>

#include "engine/cmd_file.h"
#include "engine/lockdown.h"
#include "engine/route.h"
#include "store/secfile.h"
#include "util/text.h"

namespace tavrin::lockdown {
namespace {

// Rule text is generated and checked first, then handed to nft or pfctl through runWithFile;
// applying reports the first failure as an Error, while removal ignores failures. With pf there is
// also a reference to carry between runs: applyPf stores its token in a file, and removePf reads
// it back and deletes the file.
constexpr const char* kPfctl = "/sbin/pfctl";

Error failure(std::string_view tool, const std::string& output) {
  return Error("cannot put the lockdown in place: " + std::string(tool) + ": " + std::string(trimSpace(output)));
}

// Zero stands for no usable token, whether the file cannot be read, is empty, overflows 64 bits or
// has trailing text: "42\n" gives 42, "42x" gives 0.
uint64_t savedToken(const std::string& file) {
  auto text = readFileAll(file);
  if (!text) return 0;
  std::string_view t = trimSpace(*text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

}  // namespace

Error applyNft(const Allowances& allow) {
  const std::string& nft = linuxnet::nftPath();
  if (nft.empty()) return Error("lockdown needs nftables: install the nftables package");
  auto text = nftRuleset(allow);
  if (!text) return text.error();
  auto res = runWithFile(nft, {"-f"}, *text);
  if (!res) return Error("cannot put the lockdown in place: " + res.error().message());
  return res->ok ? Error() : failure("nft", res->output);
}

void removeNft() {
  const std::string& nft = linuxnet::nftPath();
  if (!nft.empty()) (void)runWithFile(nft, {"-f"}, nftRemoval());
}

Error applyPf(const Allowances& allow, const std::string& tokenFile) {
  auto text = pfRules(allow);
  if (!text) return text.error();
  auto res = runWithFile(kPfctl, {"-a", std::string(kPfAnchor), "-f"}, *text);
  if (!res) return Error("cannot put the lockdown in place: " + res.error().message());
  if (!res->ok) return failure("pfctl", res->output);
  // The anchor counts only while pf is enabled. Each -E hands out a new reference; the one a
  // run before took (also one killed since) is given back once the new one is held.
  CmdResult enable = runCommand(kPfctl, {"-E"});
  uint64_t token = pfEnableToken(enable.output);
  if (!enable.ok || token == 0) return failure("pfctl -E", enable.output);
  uint64_t before = savedToken(tokenFile);
  // Stored before the old reference is released. If the write fails, the new reference is given
  // back, since no later run could find its number.
  if (Error e = writeFileAtomic(tokenFile, std::to_string(token) + "\n", 0600)) {
    shQuiet(kPfctl, {"-X", std::to_string(token)});
    return e;
  }
  // With 7 on file and 9 just taken, 7 is released while 9 keeps pf enabled. An equal token is
  // skipped, as releasing it would drop the reference just stored.
  if (before != 0 && before != token) shQuiet(kPfctl, {"-X", std::to_string(before)});
  return {};
}

Firewall hostFirewall([[maybe_unused]] const std::string& stateDir) {
#ifdef __APPLE__
  std::string tokenFile = stateDir + "/lockdown-pf-token";
  return {[tokenFile](const Allowances& a) { return applyPf(a, tokenFile); }, [tokenFile] { removePf(tokenFile); }};
#else
  return {applyNft, removeNft};
#endif
}

void removePf(const std::string& tokenFile) {
  shQuiet(kPfctl, {"-a", std::string(kPfAnchor), "-F", "all"});
  // The token has to be read before the file is unlinked; without one, only the anchor is flushed.
  if (uint64_t token = savedToken(tokenFile)) shQuiet(kPfctl, {"-X", std::to_string(token)});
  ::unlink(tokenFile.c_str());
}

}  // namespace tavrin::lockdown
