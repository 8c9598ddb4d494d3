/*
 * Opens libcurl at run time and fills a table with the addresses of its functions. The first call
 * to api() runs load(), which has bind() look up one symbol at a time. The outcome, good or bad,
 * is kept for the life of the process, so a failed load is not tried again.
 */
#include "daemon/libcurl.h"

#include <dlfcn.h>

namespace tavrin::cu {

namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string why;
};

// F is deduced from the slot, so the cast follows the type declared in Api; dlsym returns a bare
// address and cannot check the signature.
template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& why) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot) why = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded l;
#ifdef __APPLE__
  const char* names[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
  const char* names[] = {"libcurl.so.4", "libcurl.so"};
#endif
  void* lib = nullptr;
  for (const char* n : names)
    if ((lib = dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
  if (!lib) {
    // Describes the latest failure, so when both names fail the text is about the second.
    const char* e = dlerror();
    l.why = std::string("cannot load libcurl (") + (e ? e : "not found") + "); install it (Debian: libcurl4)";
    return l;
  }
  Api& a = l.api;
  // The chain stops at the first missing symbol, so why names that one and later slots stay null.
  l.ok = bind(lib, "curl_global_init", a.global_init, l.why) && bind(lib, "curl_easy_init", a.easy_init, l.why) &&
         bind(lib, "curl_easy_reset", a.easy_reset, l.why) && bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) &&
         bind(lib, "curl_easy_setopt", a.easy_setopt, l.why) && bind(lib, "curl_easy_perform", a.easy_perform, l.why) &&
         bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.why) &&
         bind(lib, "curl_easy_strerror", a.easy_strerror, l.why) &&
         bind(lib, "curl_slist_append", a.slist_append, l.why) &&
         bind(lib, "curl_slist_free_all", a.slist_free_all, l.why) && bind(lib, "curl_free", a.free, l.why) &&
         bind(lib, "curl_url", a.url, l.why) && bind(lib, "curl_url_cleanup", a.url_cleanup, l.why) &&
         bind(lib, "curl_url_get", a.url_get, l.why) && bind(lib, "curl_url_set", a.url_set, l.why) &&
         bind(lib, "curl_url_strerror", a.url_strerror, l.why);
  // The library stays loaded for the life of the process.
  return l;
}

}  // namespace

const Api* api(std::string* why) {
  // Concurrent first callers wait here until the one load() has finished.
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace tavrin::cu
