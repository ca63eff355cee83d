// libcurl, loaded the first time the agent makes an outbound HTTP request.
// Debian's libcurl brings a dozen libraries with it (TLS, Kerberos, LDAP,
// SSH...); loading it only when needed keeps an idle agent small.
//
// Thread safety: curlApi() may be called from any thread; the functions it
// returns are libcurl's own (one easy handle per thread).
#pragma once

#include <string>

#include <curl/curl.h>

namespace vesk::platform {

struct CurlApi {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded and initialised library, or nullptr with the reason in *error
// when it cannot be loaded.
const CurlApi* curlApi(std::string* error = nullptr);

}  // namespace vesk::platform
