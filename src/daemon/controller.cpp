#include "daemon/controller.h"


#include <cctype>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/libcurl.h"
#include "net/loopback.h"
#include "net/url.h"
#include "util/mutex.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestLimit = std::chrono::seconds(12);
constexpr size_t kReplyLimit = 1 << 20;
// The chain of requests one ctl call may make: the first and two redirects.
constexpr int kMaxRequests = 3;
// Easy handles kept for reuse; each keeps its own live connections.
constexpr size_t kPoolSize = 4;

// The loaded library; only called once CurlProcess is ready.
const cu::Api& lib() { return *cu::api(); }

// libcurl's process-wide set-up must happen once before any handle exists,
// and its handles are reused so that a controller's connection (and TLS
// session) outlives one request. Never torn down: a sync may still be in
// flight on another thread while the process exits.
class CurlProcess {
 public:
  static CurlProcess& get() {
    static CurlProcess* p = new CurlProcess;
    return *p;
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  CURL* take() {
    {
      MutexLock lk(mu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return lib().easy_init();
  }

  void give(CURL* h) {
    if (!h) return;
    lib().easy_reset(h);
    MutexLock lk(mu_);
    if (pool_.size() < kPoolSize) {
      pool_.push_back(h);
      return;
    }
    lib().easy_cleanup(h);
  }

  // Closes the pooled handles and with them their kept connections.
  void drop() {
    std::vector<CURL*> pool;
    {
      MutexLock lk(mu_);
      pool.swap(pool_);
    }
    for (CURL* h : pool) lib().easy_cleanup(h);
  }

 private:
  CurlProcess() {
    ready_ = cu::api(&why_) && lib().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready_ && why_.empty()) why_ = "the HTTP client could not start";
  }

  bool ready_ = false;
  std::string why_;
  Mutex mu_;  // a leaf lock
  std::vector<CURL*> pool_ TAVRIN_GUARDED_BY(mu_);
};

// One borrowed easy handle, returned to the pool when done.
class Handle {
 public:
  Handle() : h_(CurlProcess::get().take()) {}
  ~Handle() { CurlProcess::get().give(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { lib().url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses an absolute URL exactly as written: no scheme guessing, no
// normalisation of the path, and only schemes that libcurl knows.
Result<UrlPtr> parseURL(const std::string& text, bool anyScheme) {
  // libcurl accepts one or three slashes after the scheme; an address needs
  // exactly two and a host after them.
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto later = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  while (i < text.size() && (alpha(text[i]) || (i > 0 && later(text[i])))) ++i;
  if (i == 0 || text.compare(i, 3, "://") != 0) return Error("missing scheme or \"//\"");
  if (i + 3 >= text.size() || text[i + 3] == '/') return Error("missing host");
  if (!CurlProcess::get().ready()) return Error(CurlProcess::get().why());
  UrlPtr u(lib().url());
  if (!u) return Error("out of memory");
  unsigned flags = CURLU_PATH_AS_IS | (anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  CURLUcode rc = lib().url_set(u.get(), CURLUPART_URL, text.c_str(), flags);
  if (rc != CURLUE_OK) return Error(lib().url_strerror(rc));
  return u;
}

// The bearer credential may follow a redirect only to the host it was meant
// for or to a name below it; IP literals match only themselves.
bool sameHostOrSubdomain(const std::string& dest, const std::string& prev) {
  if (dest == prev) return true;
  if (dest.find_first_of(":%") != std::string::npos) return false;
  return dest.size() > prev.size() + 1 && dest.compare(dest.size() - prev.size(), prev.size(), prev) == 0 &&
         dest[dest.size() - prev.size() - 1] == '.';
}

// "POST" becomes "Post", as error messages name the operation.
std::string opName(const std::string& method) {
  std::string s = lowerAscii(method);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// A header value may carry no control characters but tab; a token that
// does would let a controller inject header lines into later requests.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// What one response of the chain left behind.
struct Exchange {
  std::string body;
  bool overflow = false;     // more than kReplyLimit bytes were offered
  bool headersDone = false;  // a final (non-1xx) response head arrived
  int headStatus = 0;
  bool hasLocation = false;
  std::string location;  // the Location header's value, as the reply wrote it
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  size_t room = kReplyLimit - ex->body.size();
  if (n > room) {
    // Keep what fits and stop the transfer: nothing past the limit is read.
    ex->body.append(data, room);
    ex->overflow = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after a 100 Continue, for instance).
    ex->hasLocation = false;
    ex->location.clear();
    ex->headersDone = false;
    auto sp = line.find(' ');
    ex->headStatus = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        ex->headStatus = ex->headStatus * 10 + (line[i] - '0');
    }
  } else if (line.empty()) {
    if (ex->headStatus >= 200) ex->headersDone = true;
  } else if (line.size() > 9 && lowerAscii(std::string(line.substr(0, 9))) == "location:") {
    auto v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->hasLocation = !v.empty();
    ex->location = std::string(v);
  }
  return n;
}

struct Hop {
  std::string method;
  std::string url;
  const std::string* body;  // nullptr: no body
  bool withToken;
};

bool isFollowable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Json decodeReply(const std::string& body) {
  auto v = parseFirstGeneric(body);
  if (!v.ok() || !v->is_object()) return Json::object();
  return std::move(*v);
}

}  // namespace

const char* controllerOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts an escape of two hexadecimal digits; libcurl passes "%zz" on as it stands.
bool wellFormedEscapes(std::string_view url) {
  for (size_t i = url.find('%'); i != std::string_view::npos; i = url.find('%', i + 1))
    if (i + 2 >= url.size() || !hexDigit(url[i + 1]) || !hexDigit(url[i + 2])) return false;
  return true;
}

// A redirect target in the form the address check reads: an absolute Location as written, a
// network-path one ("//host/...") with the current scheme, and a relative one (same host) as
// libcurl resolved it.
std::string targetAsWritten(const std::string& location, const std::string& current, const std::string& resolved) {
  size_t i = 0;
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                                 location[i] == '-' || location[i] == '.'))
    ++i;
  if (i > 0 && i < location.size() && location[i] == ':') return location;
  if (location.rfind("//", 0) == 0) return current.substr(0, current.find(':') + 1) + location;
  return resolved;
}

}  // namespace

void dropControllerConnections() {
  if (CurlProcess::get().ready()) CurlProcess::get().drop();
}

Error checkControllerURL(const std::string& url) {
  const Error invalid("the controller address is not a valid URL");
  // libcurl must take the whole address, as it is what fetches it; the host is read once, by
  // the reader every host check shares.
  if (!parseURL(url, true).ok() || !wellFormedEscapes(url)) return invalid;
  auto a = readUrlAuthority(url);
  if (!a.ok() || a->hasUserinfo) return invalid;
  if (a->scheme == "https") return {};
  // Plain HTTP only for the loopback texts as written: "LOCALHOST", "127.1" or "0x7f000001"
  // reach loopback through a resolver's or a parser's reading, which this check does not vouch
  // for. A zone names a link, and loopback needs none.
  if (a->scheme == "http" && a->zone.empty() && loopbackHost(a->writtenHost)) return {};
  return Error("the controller address must start with https://");
}

CtlReply ctl(const Network& n, const std::string& method, const std::string& path, const Json* body,
             const std::string& token) {
  CtlReply out;
  const auto deadline = Clock::now() + kRequestLimit;
  std::string encoded;
  if (body) encoded = encodeJSON(*body);

  Hop hop{method, n.Controller + path, body ? &encoded : nullptr, !token.empty()};
  auto failed = [&](const std::string& why, ErrKind kind = ErrKind::Generic) {
    out.reply = Json::object();
    out.status = 0;
    out.err = Error(opName(hop.method) + " \"" + hop.url + "\": " + why, kind);
    return out;
  };

  if (!CurlProcess::get().ready()) return failed(CurlProcess::get().why());
  if (hop.withToken && !validHeaderValue(token))
    return failed("invalid header field value for \"Authorization\"");
  // Built in place and held as a secret; libcurl's own copy in the header list is out of our reach.
  std::string bearerText;
  bearerText.reserve(sizeof "Authorization: Bearer " + token.size());
  bearerText += "Authorization: Bearer ";
  bearerText += token;
  const Secret bearer(std::move(bearerText));
  Handle handle;
  CURL* h = handle.get();
  if (!h) return failed("the HTTP client could not start");

  for (int made = 1;; ++made) {
    auto u = parseURL(hop.url, false);
    if (!u.ok()) {
      out.err = u.error().wrap("parse \"" + hop.url + "\"");
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return failed("the controller did not answer within 12 seconds", ErrKind::Timeout);

    curl_slist* raw = lib().slist_append(nullptr, "Content-Type: application/json");
    SlistPtr headers(raw);
    // libcurl would otherwise announce large bodies and wait for a go-ahead.
    if (raw) raw = lib().slist_append(raw, "Expect:");
    if (raw && hop.withToken) raw = lib().slist_append(raw, bearer.reveal().c_str());
    if (!raw) return failed("out of memory");

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    lib().easy_reset(h);
    lib().easy_setopt(h, CURLOPT_CURLU, u->get());
    lib().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    lib().easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    if (hop.method == "GET") {
      lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // A POST without body still goes out as a POST with an empty body.
      // The data is not copied: it must outlive the transfer.
      const char* data = hop.body ? hop.body->c_str() : "";
      size_t size = hop.body ? hop.body->size() : 0;
      lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      lib().easy_setopt(h, CURLOPT_POSTFIELDS, data);
      if (hop.method != "POST") lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    CURLcode rc = lib().easy_perform(h);
    long status = 0;
    lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Without a whole reply head there is no reply (and libcurl takes a head
    // cut off by the end of the connection for a whole one).
    if (!ex.headersDone || status <= 0) {
      std::string why = rc == CURLE_OK ? "the connection closed before the reply's head was complete"
                        : errbuf[0]    ? errbuf
                                       : lib().easy_strerror(rc);
      return failed(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::Timeout : ErrKind::Generic);
    }
    // Nor is a reply whose body never arrived whole: the connection ended before its length or
    // its last chunk, or the time ran out while it came. Only a body stopped by our own limit
    // stands, and reads as what its first MiB holds.
    if (rc != CURLE_OK && !ex.overflow) {
      std::string why = "the reply's body did not arrive whole: ";
      why += errbuf[0] ? errbuf : lib().easy_strerror(rc);
      return failed(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::Timeout : ErrKind::Generic);
    }

    if (isFollowable(status) && ex.hasLocation) {
      char* target = nullptr;
      lib().easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
      if (!target) return failed("failed to follow the redirect: its Location is not a URL");
      std::string next = target;
      // Two redirects at most, and never to a target the join would refuse, judged by the
      // target as the reply wrote it (libcurl hands back its own reading of the host).
      if (made < kMaxRequests && !checkControllerURL(targetAsWritten(ex.location, hop.url, next))) {
        auto nu = parseURL(next, false);
        bool keepToken = hop.withToken && nu.ok() && sameHostOrSubdomain(urlHost(next), urlHost(hop.url));
        if (status == 307 || status == 308) {
          hop = Hop{hop.method, next, hop.body, keepToken};
        } else {
          hop = Hop{hop.method == "HEAD" ? "HEAD" : "GET", next, nullptr, keepToken};
        }
        continue;
      }
    }

    out.status = static_cast<int>(status);
    out.reply = decodeReply(ex.body);
    out.err = Error();
    return out;
  }
}

}  // namespace tavrin
