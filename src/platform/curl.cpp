/*
 * Loads libcurl on first use and resolves the entry points the agent calls into one table. curlApi
 * runs load exactly once under std::call_once and keeps the result in function statics. Every
 * later call reuses that success or failure message, and a failed load is not retried.
 */
#include "platform/curl.h"

#include <dlfcn.h>

#include <mutex>

namespace vesk::platform {

namespace {

struct LoadedCurl {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(::dlsym(lib, name));
  // The calls below are chained with ||, so binding stops at the first missing symbol and the
  // error names that symbol.
  if (out == nullptr) error = std::string("libcurl: missing ") + name;
  return out != nullptr;
}

LoadedCurl load() {
  LoadedCurl loaded;
  // Never unloaded: handles may live until the process ends.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    loaded.error = std::string("libcurl: ") + (why ? why : "cannot be loaded");
    return loaded;
  }
  // curl_global_init is resolved into a local rather than the table because it is called only
  // here, once.
  CURLcode (*globalInit)(long) = nullptr;
  CurlApi& a = loaded.api;
  std::string& e = loaded.error;
  if (!bind(lib, "curl_global_init", globalInit, e) || !bind(lib, "curl_easy_init", a.easy_init, e) ||
      !bind(lib, "curl_easy_setopt", a.easy_setopt, e) ||
      !bind(lib, "curl_easy_perform", a.easy_perform, e) ||
      !bind(lib, "curl_easy_getinfo", a.easy_getinfo, e) ||
      !bind(lib, "curl_easy_cleanup", a.easy_cleanup, e) ||
      !bind(lib, "curl_easy_strerror", a.easy_strerror, e) ||
      !bind(lib, "curl_slist_append", a.slist_append, e) ||
      !bind(lib, "curl_slist_free_all", a.slist_free_all, e)) {
    return loaded;
  }
  // libcurl wants one global initialisation before any handle exists.
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    e = "libcurl: global initialisation failed";
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlApi* curlApi(std::string* error) {
  static std::once_flag once;
  static LoadedCurl loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace vesk::platform
