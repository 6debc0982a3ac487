// Text semantics shared by every subsystem: UTF-8 decoding, Unicode white space and case,
// quoting for log lines, JSON string escaping and the duration format of log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire::text {

// One step of UTF-8 decoding at `pos`. An invalid or truncated sequence, an overlong form,
// a surrogate or a value above U+10FFFF decodes as one byte with `valid` false.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Step decodeUtf8(std::string_view s, std::size_t pos);
void appendUtf8(std::string& out, char32_t cp);

// Every byte that is not part of valid UTF-8 replaced by U+FFFD, one for each such byte, as a
// JSON decoder that tolerates such bytes reads them; valid UTF-8 comes back unchanged.
// `replaced` (when given) tells whether anything was.
std::string validUtf8(std::string_view s, bool* replaced = nullptr);

// At most `maxBytes` bytes of `s`, cut before a character that would not fit whole.
std::string_view truncateUtf8(std::string_view s, std::size_t maxBytes);

// Line and paragraph breaks and other control characters (C0, DEL, C1 such as U+0085, and
// U+2028, U+2029) as blanks, so a text from outside stays on the one line it is given; the
// rest, invalid bytes included, unchanged.
std::string controlsToSpaces(std::string_view s);
// True when `s` holds a C0 control character or DEL.
bool hasControl(std::string_view s);

// Legacy single-byte texts as UTF-8. ISO-8859-1 maps each byte to the code point of its
// value; Windows-1252 differs in 0x80 to 0x9F (curly quotes, dashes, the euro sign), where its
// five unassigned bytes keep their value, as web browsers read them.
std::string latin1ToUtf8(std::string_view s);
std::string windows1252ToUtf8(std::string_view s);
// Valid UTF-8 unchanged; anything else read as Windows-1252, what legacy encoders send.
std::string utf8OrWindows1252(std::string_view s);

bool isSpace(char32_t cp); // the Unicode White_Space property
bool isPrint(char32_t cp); // letters, marks, numbers, punctuation, symbols and U+0020

// White space removed at both ends.
std::string_view trimSpace(std::string_view s);
// Split at runs of white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);

// Unicode simple case mappings, character by character. Bytes that are not valid UTF-8
// are kept as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
char32_t simpleFold(char32_t cp);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// The text under Unicode simple case folding (a key that two texts share exactly when
// equalFold holds); bytes that are not UTF-8 are kept as they are.
std::string foldCase(std::string_view s);

// The pieces joined into one string, allocated once (for lines built per field of an input).
std::string concat(std::initializer_list<std::string_view> pieces);

// A text in double quotes for log lines: backslash escapes for the quote, the backslash,
// control and non-printable characters (\a \b \f \n \r \t \v, \xhh, \uhhhh, \Uhhhhhhhh)
// and every byte that is not valid UTF-8 (\xhh); other characters unchanged.
std::string quote(std::string_view s);

enum class JsonEscape {
  // The quotation mark, the backslash and the control characters below U+0020.
  minimal,
  // Also "<", ">", "&", U+2028 and U+2029, so the text is safe inside HTML and JavaScript.
  htmlSafe,
};
// A JSON string, quotes included. A byte that is not valid UTF-8 becomes \ufffd, so the
// result is always valid UTF-8.
std::string jsonQuote(std::string_view s, JsonEscape mode);

// Percent escapes resolved (and "+" read as a blank when `plusIsBlank`); nothing when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsBlank);

// A form value (application/x-www-form-urlencoded): letters, digits and "-_.~" as they are, a
// blank as "+", every other byte as %XX.
std::string formEncode(std::string_view s);

// RFC 4648's Base64 with padding, as a Basic credential carries user:password.
std::string base64Encode(std::string_view bytes);

// A duration as 0s, 250ms, 4.5s, 2m3.25s or 1h0m7s (millisecond resolution).
std::string formatDuration(std::chrono::milliseconds d);

} // namespace cuewire::text
