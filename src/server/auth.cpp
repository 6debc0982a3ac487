/*
 * Checks a Basic credential against the configured password. validateAuth strips the scheme, has
 * the rest decoded by base64Decode, drops a user name if there is one and leaves the comparison to
 * sameSecret. A header that is missing, of another scheme or not decodable ends in a plain false,
 * so callers see no difference between these cases.
 */
#include "server/auth.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace cuewire {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

} // namespace

std::optional<std::string> base64Decode(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  std::copy_if(in.begin(), in.end(), std::back_inserter(s), [](char c) { return c != '\r' && c != '\n'; });
  // Whole groups of four are required, so text with its padding left off is refused. Empty input
  // passes and decodes to an empty string.
  if (s.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      // "=" counts as padding only in the last two places of the last group; anywhere else
      // base64Value returns -1 for it and the whole input is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {
        return std::nullopt; // a data character after padding
      }
      v[k] = base64Value(c);
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, cut into three bytes: "TWFu" is 19, 22, 5, 46, which gives
    // 0x4D616E, "Man". Each "=" drops one byte from the end, so "TWE=" gives "Ma".
    const unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                            (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) {
      out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(triple & 0xFF));
    }
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Differences are gathered over the full length; returning at the first one would let the time
  // taken tell how many leading bytes match.
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

bool validateAuth(std::string_view authHeader, std::string_view password) {
  const std::string_view value = text::trimSpace(authHeader);
  constexpr std::string_view kScheme = "Basic ";
  if (value.empty() || !value.starts_with(kScheme)) {
    return false;
  }
  const auto decoded = base64Decode(value.substr(kScheme.size()));
  if (!decoded) {
    return false;
  }
  // The first colon ends the user name, so "dj:a:b" gives the password "a:b".
  const auto colon = decoded->find(':');
  const std::string_view given = colon == std::string::npos ? std::string_view(*decoded)
                                                            : std::string_view(*decoded).substr(colon + 1);
  return sameSecret(given, password);
}

} // namespace cuewire
