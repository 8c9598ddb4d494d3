#pragma once
// libcurl, loaded on first use. Only the daemon talks to controllers; loading
// the library (and the thirty it pulls in) at process start would make every
// command-line call pay for it. Each function here forwards to libcurl's own.
#include <curl/curl.h>

#include <string>

namespace tavrin::cu {

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
};

// The loaded library, or nullptr with the reason in *why (once per process).
const Api* api(std::string* why = nullptr);

}  // namespace tavrin::cu
