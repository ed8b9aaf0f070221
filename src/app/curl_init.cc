/*
 * Runs curl_global_init under call_once, so concurrent callers wait for the stored result, read it
 * without a lock, and never retry a failed start.
 */
#include "app/curl_init.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace havrel::app {

std::optional<core::Error> initCurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return core::Error(fmt::format("libcurl cannot start: {}", curl_easy_strerror(result)));
  }
  return std::nullopt;
}

}  // namespace havrel::app
