/*
 * Builds a chat line in two stages: the format is expanded first, and the blanks and stray
 * punctuation this leaves behind are tidied afterwards. expand calls itself for the inside of a
 * bracket, because whether the bracket is written depends on what its placeholders gave. trackLine
 * runs the tidying over the whole result and ends with chatText.
 */
#include "chat/track_line.hpp"

#include "chat/irc.hpp"
#include "core/text.hpp"

#include <array>
#include <optional>
#include <utility>

namespace cuewire::chat {
namespace {

// Nothing means an unknown name, which expand leaves as written; an empty view means a known field
// without a value. The view points into `t`, so the track must outlive it.
std::optional<std::string_view> fieldOf(const ChatTrack& t, std::string_view name) {
  const std::array<std::pair<std::string_view, const std::string*>, 7> fields{{
      {"artist", &t.artist},
      {"title", &t.title},
      {"album", &t.album},
      {"label", &t.label},
      {"year", &t.year},
      {"bpm", &t.bpm},
      {"key", &t.key},
  }};
  for (const auto& [n, v] : fields) {
    if (n == name) {
      return *v;
    }
  }
  return std::nullopt;
}

struct Expanded {
  std::string text;
  bool placeholders = false; // any known placeholder inside
  bool values = false;       // any of them with a value
};

// Separators left at the inner ends of a bracket whose neighbour had no value: "(, 2019)".
std::string_view trimSeparators(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kSeparators{" ", ",", ";", "|", "/", "-", ":", "\u00b7", "\u2013"};
  // Goes round until a full pass cuts nothing, since one cut can expose another separator: ",
  // 2019" loses the comma, then the blank.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (const std::string_view sep : kSeparators) {
      if (s.starts_with(sep)) {
        s.remove_prefix(sep.size());
        cut = true;
      }
      if (s.ends_with(sep)) {
        s.remove_suffix(sep.size());
        cut = true;
      }
    }
  }
  return s;
}

Expanded expand(std::string_view format, const ChatTrack& track, bool inBrackets) {
  Expanded out;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '{') {
      const auto close = format.find('}', i);
      if (close != std::string_view::npos) {
        if (const auto value = fieldOf(track, format.substr(i + 1, close - i - 1))) {
          out.placeholders = true;
          out.values = out.values || !value->empty();
          out.text += *value;
          i = close + 1;
          continue;
        }
      }
    } else if ((c == '(' || c == '[') && !inBrackets) {
      // The first closing bracket ends the group, and brackets within it are plain text: "(a (b)
      // c)" is taken as the group "a (b" followed by " c)".
      const auto close = format.find(c == '(' ? ')' : ']', i);
      if (close != std::string_view::npos) {
        const Expanded inner = expand(format.substr(i + 1, close - i - 1), track, true);
        // "(live)" has no placeholder and stays; "({year})" without a year is skipped whole,
        // brackets included.
        if (!inner.placeholders || inner.values) {
          out.text += c;
          out.text += inner.placeholders ? trimSeparators(inner.text) : std::string_view(inner.text);
          out.text += format[close];
        }
        out.placeholders = out.placeholders || inner.placeholders;
        out.values = out.values || inner.values;
        i = close + 1;
        continue;
      }
    }
    out.text += c;
    ++i;
  }
  return out;
}

} // namespace

std::string trackLine(std::string_view format, const ChatTrack& track) {
  // Controls become blanks before the loop below, so that it merges them into runs too.
  const std::string expanded = text::controlsToSpaces(expand(format, track, false).text);
  std::string line;
  line.reserve(expanded.size());
  for (const char c : expanded) {
    if (c == ' ' && (line.empty() || line.back() == ' ')) {
      continue;
    }
    line += c;
  }
  // A blank before a closing bracket or a comma left by a dropped group: "Kerala , 2019".
  std::string tidy;
  tidy.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ' && i + 1 < line.size() && (line[i + 1] == ',' || line[i + 1] == ')' || line[i + 1] == ']')) {
      continue;
    }
    tidy += line[i];
  }
  return chatText(tidy);
}

} // namespace cuewire::chat
