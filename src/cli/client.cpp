// The local API client: one request per command and its failures.
#include "cli/client.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/render.h"
#include "http/client.h"
#include "net/loopback.h"
#include "store/secfile.h"
#include "store/settings.h"
#include "util/json.h"
#include "util/secret.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(20);

constexpr const char* kDaemonDown =
    "the tavrin daemon is not running. Start it with: sudo tavrin service install   (or: sudo tavrin daemon)";

std::string bodyJSON(const Body& body) {
  Json j = Json::object();  // keys ascending, as every generic map is written
  for (const auto& [k, v] : body) {
    if (auto s = std::get_if<std::string>(&v)) j[k] = *s;
    else j[k] = std::get<bool>(v);
  }
  return encodeJSON(j);
}

CallOutcome failed(std::string message) {
  CallOutcome o;
  o.reply = std::make_shared<Json>(Json::object());
  o.err = Error(std::move(message));
  return o;
}

}  // namespace

void die(const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "error: %s\n", message.c_str());
  exit(1);
}

std::string hostname() {
  // 255 bytes is the most POSIX allows a host name (macOS: MAXHOSTNAMELEN 256 with the NUL;
  // Linux: 64); HOST_NAME_MAX is Linux's alone.
  char buf[256 + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "device";
  std::string h = buf;
  if (hasSuffix(h, ".local")) h.resize(h.size() - 6);
  return h;
}

CallOutcome localCall(const std::string& method, const std::string& path, const Body* body) {
  const std::string& addr = apiAddress();
  if (!loopbackAddr(addr)) return failed("TAVRIN_API must be a loopback address, got " + quote(addr));

  auto read = readFileAll(tokenPath());
  if (!read)
    return failed("cannot read the daemon token (" + read.error().message() +
                  "). Is the daemon installed? Try: sudo tavrin service install");
  const Secret token(std::move(*read));

  std::string payload = body ? bodyJSON(*body) : std::string();
  std::string head = method + " " + path + " HTTP/1.1\r\n";
  head += "Host: " + addr + "\r\n";
  head += "User-Agent: tavrin/" + std::string(kVersion) + "\r\n";
  std::string tail;
  if (body || method == "POST") tail += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  tail += "Connection: close\r\n\r\n";
  tail += payload;

  // The request carries the token, so it is built in one buffer sized up
  // front (no reallocation leaves a copy behind) and wiped after sending.
  constexpr std::string_view kTokenHeader = "X-Tavrin-Token: ";
  std::string_view tokenText = trimSpace(token.view());
  std::string text;
  text.reserve(head.size() + kTokenHeader.size() + tokenText.size() + 2 + tail.size());
  text.append(head).append(kTokenHeader).append(tokenText).append("\r\n").append(tail);
  const Secret req(std::move(text));

  auto reply = http::exchange(addr, req.reveal(), http::Clock::now() + kCallTimeout);
  if (!reply) return failed(kDaemonDown);

  CallOutcome o;
  o.status = reply->status;
  o.reply = std::make_shared<Json>(Json::object());
  auto parsed = parseFirstGeneric(reply->body);
  if (parsed && parsed->is_object()) *o.reply = std::move(*parsed);
  return o;
}

ReplyChecker makeReplyChecker(bool json) {
  return [json](const CallOutcome& o) {
    if (o.err) {
      if (!json) die(o.err.message());
      printJSON(Json{{"error", o.err.message()}});
      exit(1);
    }
    if (o.status < 300) return;
    if (!json) die(errorText(*o.reply));
    printJSON(*o.reply);
    exit(1);
  };
}

}  // namespace tavrin
