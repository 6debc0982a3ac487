/*
 * Holds the HTTP client's header handling and the short GET form. Raw head lines are parsed into
 * name and value pairs in arrival order, which header() later searches without regard to ASCII
 * letter case; httpsGet only fills in a request and passes it on.
 */
#include "platform/https_get.hpp"

#include <algorithm>

namespace cuewire::platform {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  // The CR goes too, because lines are split at LF alone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

} // namespace

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The four-iterator form also compares lengths, so a name that is a mere prefix doesn't match.
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return lowerAscii(a) == lowerAscii(b); })) {
      return value;
    }
  }
  return {};
}

void takeHeaderLines(std::string_view lines, HttpHeaders& into) {
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    if (line.starts_with("HTTP/")) {
      into.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      continue;
    }
    into.emplace_back(std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1))));
  }
}

std::expected<HttpResponse, std::string> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                                  std::size_t maxBody) {
  HttpRequest request;
  request.url = url;
  request.limit = limit;
  request.maxBody = maxBody;
  return httpsRequest(request);
}

} // namespace cuewire::platform
