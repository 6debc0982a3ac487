#include "stream/icy_reader.hpp"

#include <array>

#include "core/log.hpp"
#include "core/text.hpp"

namespace cuewire {
namespace {

constexpr std::size_t kIcyReaderBufferSize = 16 * 1024;

// The first match of (?i)StreamTitle='([^']*)';? : the key in any letter case (Unicode
// simple folding, as a case-insensitive regular expression compares), then everything up
// to the next single quote. Nothing when no such quote follows.
std::optional<std::string_view> findStreamTitle(std::string_view s) {
  constexpr std::string_view kKey = "streamtitle='";
  for (std::size_t start = 0; start < s.size();) {
    std::size_t i = start;
    std::size_t k = 0;
    while (k < kKey.size() && i < s.size()) {
      const text::Utf8Step step = text::decodeUtf8(s, i);
      if (!step.valid || text::simpleFold(step.cp) != text::simpleFold(static_cast<char32_t>(kKey[k]))) {
        break;
      }
      i += step.len;
      ++k;
    }
    if (k == kKey.size()) {
      const auto close = s.find('\'', i);
      if (close == std::string_view::npos) {
        return std::nullopt; // no later key can find a closing quote either
      }
      return s.substr(i, close - i);
    }
    start += text::decodeUtf8(s, start).len;
  }
  return std::nullopt;
}

} // namespace

IcyTitle parseICYBlock(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') {
    raw.remove_suffix(1);
  }
  if (raw.empty()) {
    return {};
  }
  logDebug("ICY block: " + std::string(raw));
  const auto captured = findStreamTitle(raw);
  if (!captured) {
    return {};
  }
  // Legacy encoders send their own code page: such a title is read as Windows-1252.
  const std::string decoded = text::utf8OrWindows1252(*captured);
  const std::string_view value = text::trimSpace(decoded);
  if (value.empty()) {
    return {};
  }
  static constexpr std::array<std::string_view, 4> kSeparators = {" - ", " \u2013 ", " \u2014 ", " / "};
  for (std::string_view sep : kSeparators) {
    if (const auto at = value.find(sep); at != std::string_view::npos) {
      return {std::string(text::trimSpace(value.substr(0, at))), std::string(text::trimSpace(value.substr(at + sep.size())))};
    }
  }
  return {std::string(), std::string(value)};
}

void readICYStream(io::Reader& r, std::int64_t metaInt, const TrackReport& report) {
  logOK("ICY metadata mode  (metaint=" + std::to_string(metaInt) + " bytes)");
  logInfo("Waiting for first track change...");
  printLine("");
  io::BufferedReader br(r, kIcyReaderBufferSize);
  std::array<char, 255 * 16> block{};
  for (;;) {
    if (auto ok = br.discard(static_cast<std::uint64_t>(metaInt)); !ok) {
      logDebug("ICY stream read error: " + ok.error().message);
      return;
    }
    char lengthByte = 0;
    if (!br.readExact({&lengthByte, 1})) {
      return;
    }
    const std::size_t metaSize = static_cast<std::size_t>(static_cast<unsigned char>(lengthByte)) * 16;
    if (metaSize == 0) {
      continue;
    }
    if (!br.readExact({block.data(), metaSize})) {
      return;
    }
    const IcyTitle t = parseICYBlock({block.data(), metaSize});
    if (!t.artist.empty() || !t.title.empty()) {
      report(t.artist, t.title, "icy");
    }
  }
}

} // namespace cuewire
