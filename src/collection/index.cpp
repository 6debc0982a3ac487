/*
 * Packs the texts of added entries into large blocks and finds them again by a hash of artist and
 * title. Adding an entry writes its text, a small record that locates it, and a key with the hash
 * and the record's number. The keys have to be sorted after the last add and before the first
 * look-up, which is a binary search. Matches are rebuilt as entries with strings of their own, so
 * they outlive the index.
 */
#include "collection/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text.hpp"

namespace cuewire::collection {

using namespace text;

namespace {

// The longest text a Record's 16-bit length can express.
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max();

// Carries on from the hash so far, so several calls give the same result as one call over the
// joined bytes.
void mix(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) { // FNV-1a
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
}

} // namespace

std::string bpmText(double bpm) {
  // Written as a negation so that NaN, which fails both comparisons, is turned away too.
  if (!(bpm > 0 && bpm < 1000)) {
    return {};
  }
  // 122, 121.5, 128.125: up to three decimals, as a tempo is shown.
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", bpm);
  std::string_view number(buf, static_cast<std::size_t>(std::max(n, 0)));
  while (number.ends_with('0')) {
    number.remove_suffix(1);
  }
  // The point stops the stripping of zeros: 120.000 becomes "120." and then "120", not "12".
  if (number.ends_with('.')) {
    number.remove_suffix(1);
  }
  return std::string(number);
}

std::string detailsJsonMembers(const Details& d) {
  std::string out;
  const auto text = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) {
      out += concat({",\"", name, "\":", jsonQuote(value, JsonEscape::htmlSafe)});
    }
  };
  text("album", d.album);
  text("label", d.label);
  text("genre", d.genre);
  if (d.year > 0) {
    out += ",\"year\":" + std::to_string(d.year);
  }
  if (const std::string bpm = bpmText(d.bpm); !bpm.empty()) {
    out += ",\"bpm\":" + bpm;
  }
  text("key", d.key);
  return out;
}

std::uint64_t trackKeyHash(std::string_view artist, std::string_view title) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  mix(h, foldCase(trimSpace(artist)));
  // A zero byte between the two keeps "ab" + "c" apart from "a" + "bc".
  mix(h, std::string_view("\0", 1));
  mix(h, foldCase(trimSpace(title)));
  return h;
}

void Index::add(const Entry& e) {
  Record r{};
  // The order has to match enum Field, since field() finds a text by adding up the lengths before
  // it.
  std::string_view fields[fieldCount] = {e.artist,        e.title,         e.file,         e.details.album,
                                         e.details.label, e.details.genre, e.details.key};
  std::size_t total = 0;
  for (std::string_view& f : fields) {
    f = truncateUtf8(f, kMaxFieldBytes);
    total += f.size(); // at most seven times 64 KiB: always fits a block
  }
  // An entry that does not fit starts a new block; the rest of the old one stays unused.
  if (blocks_.empty() || used_ + total > kBlockBytes) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    used_ = 0;
  }
  // The offset takes the low 20 bits, the block number those above: offset 100 of the third block
  // gives (2 << 20) | 100 = 2097252.
  r.at = static_cast<std::uint32_t>(((blocks_.size() - 1) << kBlockBits) | used_);
  for (int f = 0; f < fieldCount; ++f) {
    r.length[f] = static_cast<std::uint16_t>(fields[f].size());
    std::copy(fields[f].begin(), fields[f].end(), blocks_.back().get() + used_);
    used_ += fields[f].size();
  }
  r.year = static_cast<std::uint16_t>(std::clamp(e.details.year, 0, 9999));
  r.bpm = std::isfinite(e.details.bpm) && e.details.bpm > 0 ? static_cast<float>(e.details.bpm) : 0.0f;
  keys_.push_back({trackKeyHash(fields[artist], fields[title]), static_cast<std::uint32_t>(entries_.size())});
  entries_.push_back(r);
}

void Index::seal() {
  // Equal hashes sort by record number, which is how find() returns matches in the order they were
  // added.
  std::sort(keys_.begin(), keys_.end());
  entries_.shrink_to_fit();
  keys_.shrink_to_fit();
}

std::string_view Index::field(const Record& r, Field f) const {
  // Undoes the packing in add(): 2097252 gives block 2, offset 100.
  const char* at = blocks_[r.at >> kBlockBits].get() + (r.at & (kBlockBytes - 1));
  for (int i = 0; i < f; ++i) {
    at += r.length[i];
  }
  return {at, r.length[f]};
}

Entry Index::entry(const Record& r) const {
  Entry e;
  e.artist = field(r, artist);
  e.title = field(r, title);
  e.file = field(r, file);
  e.details.album = field(r, album);
  e.details.label = field(r, label);
  e.details.genre = field(r, genre);
  e.details.key = field(r, key);
  e.details.year = r.year;
  // Traktor writes tempos with six decimals; a float holds the three that mean anything.
  e.details.bpm = r.bpm > 0 ? std::round(static_cast<double>(r.bpm) * 1000.0) / 1000.0 : 0.0;
  return e;
}

std::vector<Entry> Index::find(std::string_view wantArtist, std::string_view wantTitle) const {
  const std::uint64_t hash = trackKeyHash(wantArtist, wantTitle);
  // Record 0 sorts before or equal to any other key of this hash, so the search lands on the first
  // of them.
  const auto first = std::lower_bound(keys_.begin(), keys_.end(), Key{hash, 0});
  std::vector<Entry> found;
  for (auto it = first; it != keys_.end() && it->hash == hash; ++it) {
    const Record& r = entries_[it->record];
    // A hash can be shared by two keys: the texts decide.
    if (equalFold(trimSpace(field(r, artist)), trimSpace(wantArtist)) &&
        equalFold(trimSpace(field(r, title)), trimSpace(wantTitle))) {
      found.push_back(entry(r));
    }
  }
  return found;
}

std::size_t Index::memoryBytes() const {
  return blocks_.size() * kBlockBytes + entries_.capacity() * sizeof(Record) + keys_.capacity() * sizeof(Key);
}

} // namespace cuewire::collection
