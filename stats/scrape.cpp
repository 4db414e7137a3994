/*
 * Fetches the metrics page with libcurl. The address is checked first, because it is pasted into
 * the URL as it stands; then one easy handle is set up, run and asked for the status. The body
 * gathers in a local string through a callback and is returned only after a 200. Failures keep
 * apart a bad address, a failed transfer and an unwelcome answer.
 */
#include "stats/scrape.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace circle::stats {
namespace {

// Appends what the HTTP library hands over to the body.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
  // Returning a number other than the one handed over would make libcurl abort the transfer.
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct EasyHandle {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

}  // namespace

bool is_endpoint(std::string_view address) noexcept {
  // The last colon, as an IPv6 host has its own: "[::1]:9464" splits before 9464.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
    return false;
  }
  for (const char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  for (const char c : address.substr(0, colon)) {
    // As a signed char, a byte above 0x7F would be negative and pass for a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') {
      return false;
    }
  }
  return true;
}

Result<std::string> scrape(std::string_view address, std::chrono::milliseconds timeout) {
  if (!is_endpoint(address)) {
    return Error(ErrorKind::address, "\"" + std::string(address) +
                                         "\" is not an address and port such as 127.0.0.1:9464");
  }
  const std::unique_ptr<CURL, EasyHandle> handle(curl_easy_init());
  if (handle == nullptr) {
    return Error(ErrorKind::system, "GET http://" + std::string(address) +
                                        "/metrics: the HTTP library could not start");
  }
  const std::string url = "http://" + std::string(address) + "/metrics";
  std::string body;
  // Zeroed, so that an empty first character means libcurl wrote no reason and its general text is
  // used.
  std::array<char, CURL_ERROR_SIZE> reason{};
  // The handle keeps pointers to `body` and `reason`, so both must live until the transfer is
  // over.
  CURL* easy = handle.get();
  (void)curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  (void)curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  (void)curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  (void)curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  (void)curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  (void)curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  (void)curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reason.data());
  if (const CURLcode done = curl_easy_perform(easy); done != CURLE_OK) {
    return Error(ErrorKind::system,
                 "GET " + url + ": " +
                     (reason[0] != '\0' ? std::string(reason.data()) : curl_easy_strerror(done)));
  }
  long status = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A completed transfer is CURLE_OK whatever the status, so a 404 is caught only here.
  if (status != 200) {
    return Error(ErrorKind::protocol,
                 "GET " + url + ": answered " + std::to_string(status) + ", not 200");
  }
  return body;
}

}  // namespace circle::stats
