/*
 * Decodes, converts, compares and escapes text held as bytes, for the most part UTF-8. The
 * functions that need characters walk their input with decodeUtf8, which gives a code point, a
 * length and whether the bytes were valid; an invalid byte is a step of one, and the caller
 * decides whether to copy, replace or escape it. Case mapping and character classes use sorted
 * tables, with ASCII answered before them. No state is kept between calls. Returned views point
 * into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>

#include "core/unicode_tables.hpp"

namespace cuewire::text {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// A binary search, so the table must be sorted by `from`. A character without an entry maps to
// itself.
char32_t lookup(std::span<const unicode::CaseMapEntry> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const unicode::CaseMapEntry& e, char32_t c) { return e.from < c; });
  return (it != table.end() && it->from == cp) ? it->to : cp;
}

// upper_bound finds the first range that begins after cp, so the one before it is the only range
// that can hold cp. This needs ranges sorted by `first` that do not overlap.
bool inRanges(std::span<const unicode::CodeRange> table, char32_t cp) {
  auto it = std::upper_bound(table.begin(), table.end(), cp,
                             [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  return it != table.begin() && cp <= std::prev(it)->last;
}

// ASCII gets its answers without a search of the tables (the same answers: a test holds them
// to it). Most text in tags and log lines is ASCII.
char32_t asciiUpper(char32_t cp) { return cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp; }
char32_t asciiLower(char32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp; }

// Maps character by character, one to one. Invalid bytes are copied unchanged, and a mapped
// character may take more or fewer bytes than its source, so the reserved size is only an
// estimate.
std::string mapRunes(std::string_view s, std::span<const unicode::CaseMapEntry> table, char32_t (*ascii)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto b = static_cast<unsigned char>(s[i]); b < 0x80) {
      out.push_back(static_cast<char>(ascii(b)));
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid) {
      appendUtf8(out, lookup(table, step.cp));
    } else {
      out.push_back(s[i]);
    }
    i += step.len;
  }
  return out;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Goes from the highest digit to the lowest, keeping leading zeros: 0x85 in 4 digits uses the
  // shifts 12, 8, 4 and 0 and gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexLower[(value >> shift) & 0xFU]);
  }
}

} // namespace

// Needs pos < s.size(), as the first byte is read without a check. For "é" (C3 A9) the lead byte
// gives 3, and 3 << 6 | 0x29 is 0xE9, with length 2.
Utf8Step decodeUtf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // An invalid step carries the raw byte as its cp and has length 1, so every loop moves on and
  // tries again at the very next byte.
  const Utf8Step invalid{b0, 1, false};
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes, for the test against overlong forms below.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1FU, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0FU, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07U, min = 0x10000;
  } else {
    return invalid;
  }
  if (pos + len > s.size()) {
    return invalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) {
      return invalid;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates. C0 AF, for example,
  // decodes to 0x2F, which is below the minimum of 0x80 for two bytes; accepting it would give "/"
  // a second spelling.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return invalid;
  }
  return {cp, len, true};
}

// Does not check cp, so callers must pass a real code point. U+20AC takes the three-byte branch:
// 0x20AC >> 12 is 2, giving E2, and the next two groups of six bits give 82 and AC.
void appendUtf8(std::string& out, char32_t cp) {
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::string validUtf8(std::string_view s, bool* replaced) {
  std::string out;
  out.reserve(s.size());
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
    } else {
      // One U+FFFD for each invalid byte, not for each broken character: a lone E2 82 gives two.
      // Each takes three bytes, so the result may outgrow the reserved size.
      appendUtf8(out, 0xFFFD);
      any = true;
    }
    i += step.len;
  }
  if (replaced != nullptr) {
    *replaced = any;
  }
  return out;
}

std::string_view truncateUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) {
    return s;
  }
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = i + decodeUtf8(s, i).len;
    // A character that would cross the limit is dropped whole: "aé" is 3 bytes, and cut to 2 it
    // becomes "a".
    if (next > maxBytes) {
      break;
    }
    end = i = next;
  }
  return s.substr(0, end);
}

std::string controlsToSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    const char32_t cp = step.cp;
    // Covers the C1 controls and the Unicode line and paragraph separators besides the ASCII
    // controls. The test for validity matters: a stray byte 0x85 has cp 0x85 too, but it is copied
    // as it is.
    const bool control = step.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029);
    if (control) {
      out += ' ';
    } else {
      out.append(s.substr(i, step.len));
    }
    i += step.len;
  }
  return out;
}

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  // A Latin-1 byte is its own code point, below 0x100, so it takes at most two bytes in UTF-8.
  out.reserve(s.size() * 2);
  for (const char c : s) {
    appendUtf8(out, static_cast<unsigned char>(c));
  }
  return out;
}

std::string windows1252ToUtf8(std::string_view s) {
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() * 2);
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Only 0x80 to 0x9F differ from Latin-1 and go through the table; the other bytes are their
    // own code points.
    appendUtf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string utf8OrWindows1252(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (!step.valid) {
      // The decision is for the whole text: a single invalid byte makes every byte count as
      // Windows-1252. C3 A9 alone stays "é", but C3 A9 E9 becomes "Ã©é".
      return windows1252ToUtf8(s);
    }
    i += step.len;
  }
  return std::string(s);
}

bool isSpace(char32_t cp) {
  if (cp < 0x80) {
    // '\t' to '\r' is a run of five that also holds line feed, vertical tab and form feed.
    return cp == ' ' || (cp >= '\t' && cp <= '\r');
  }
  return inRanges(unicode::kWhiteSpace, cp);
}

bool isPrint(char32_t cp) {
  if (cp < 0x80) {
    return cp >= ' ' && cp < 0x7F;
  }
  return inRanges(unicode::kPrintable, cp);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = decodeUtf8(s, begin);
    if (!step.valid || !isSpace(step.cp)) {
      break;
    }
    begin += step.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = decodeUtf8(s, start);
    // The bytes stepped over must form exactly one valid character that reaches `end`. A stray
    // continuation byte fails this and ends the trimming, so invalid bytes are kept.
    if (!step.valid || start + step.len != end || !isSpace(step.cp)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open. Runs of white space therefore give no empty fields: " a  b "
  // yields "a" and "b", and a blank text yields nothing. Invalid bytes belong to a field.
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    const Utf8Step step = decodeUtf8(s, i);
    const bool space = step.valid && isSpace(step.cp);
    if (space && fieldStart != std::string_view::npos) {
      out.push_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += step.len;
  }
  if (fieldStart != std::string_view::npos) {
    out.push_back(s.substr(fieldStart));
  }
  return out;
}

std::string toLower(std::string_view s) { return mapRunes(s, unicode::kSimpleLower, asciiLower); }

std::string toUpper(std::string_view s) { return mapRunes(s, unicode::kSimpleUpper, asciiUpper); }

// One character folds to one character, so "ß" does not equal "ss".
char32_t simpleFold(char32_t cp) { return cp < 0x80 ? asciiLower(cp) : lookup(unicode::kSimpleFold, cp); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Utf8Step x = decodeUtf8(a, i);
    const Utf8Step y = decodeUtf8(b, j);
    // Needed because an invalid byte reports itself as cp: a stray E9 would otherwise equal a
    // valid "é", which is U+00E9.
    if (x.valid != y.valid) {
      return false;
    }
    // Valid characters are compared folded, invalid bytes exactly.
    if (x.valid ? simpleFold(x.cp) != simpleFold(y.cp) : a[i] != b[j]) {
      return false;
    }
    // Each side advances by its own length, since characters that fold alike may differ in size.
    // For the same reason the function cannot begin by comparing the sizes.
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

// Folds as equalFold does, so texts that it takes as equal give the same result here.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid) {
      appendUtf8(out, simpleFold(step.cp));
    } else {
      out.push_back(s[i]);
    }
    i += step.len;
  }
  return out;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  // The sizes are added up first so that the result is allocated once.
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) {
    out += piece;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    const char32_t cp = step.cp;
    if (!step.valid) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrint(cp)) {
      out.append(s.substr(i, step.len));
    } else {
      switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
      }
    }
    i += step.len;
  }
  out.push_back('"');
  return out;
}

std::string jsonQuote(std::string_view s, JsonEscape mode) {
  const bool htmlSafe = mode == JsonEscape::htmlSafe;
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decodeUtf8(s, i);
    const char32_t cp = step.cp;
    if (!step.valid) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20) {
      switch (cp) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += "\\u"; appendHex(out, cp, 4);
      }
    } else if (htmlSafe && (cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029)) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out.append(s.substr(i, step.len));
    }
    i += step.len;
  }
  out.push_back('"');
  return out;
}

// A % without two hex digits after it, as in "%4" or "%zz", makes the whole result empty
// (nullopt). Decoded bytes are not checked, so the result may hold zero bytes or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsBlank) {
  const auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: for "%41" i + 2 is 2, below the size 3, and 4 * 16 +
      // 1 gives "A".
      const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i then passes the %.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Works on bytes, so "é" becomes "%C3%A9". A blank becomes "+", so percentDecode restores the text
// only with plusIsBlank set.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms == 0) {
    return "0s";
  }
  if (ms < 1000) {
    return sign + std::to_string(ms) + "ms";
  }
  const long long hours = ms / 3'600'000;
  const long long minutes = ms / 60'000 % 60;
  const long long seconds = ms / 1000 % 60;
  const long long fraction = ms % 1000;
  std::string out = sign;
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  // Once there are hours, the minutes are written even when zero: 3,600,000 ms gives "1h0m0s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  out += std::to_string(seconds);
  if (fraction > 0) {
    // Adding 1000 keeps the leading zeros: 50 becomes "1050", then "050", and without its trailing
    // zero "05", so 1050 ms gives "1.05s". As the fraction is above zero, one digit at least
    // remains.
    std::string digits = std::to_string(1000 + fraction).substr(1); // three digits, zero-padded
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = [bytes](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size();
    // Three bytes make 24 bits, read as four groups of six. Bytes past the end count as zero here,
    // and "=" marks them below: "M" (0x4D) gives the groups 19 and 16, hence "TQ==".
    const unsigned v = at(i) << 16 | (i + 1 < n ? at(i + 1) << 8 : 0) | (i + 2 < n ? at(i + 2) : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kDigits[v & 63] : '=';
  }
  return out;
}

bool hasControl(std::string_view s) {
  // The cast keeps UTF-8 bytes from turning negative and passing as controls. The test is by byte,
  // so the C1 controls that controlsToSpaces replaces do not count here.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace cuewire::text
