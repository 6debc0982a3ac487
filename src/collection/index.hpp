// The DJ's collection as Cuewire looks tracks up in it: each entry's artist and title, the
// local path of its file and the details the collection knows (album, label, genre, year,
// tempo, key). Built once by the collection reader, then only read, from any thread.
//
// An entry costs its text and 40 bytes: the strings of all entries sit back to back in blocks
// of 1 MiB (filled one after the other, never moved: reading a collection never holds the
// text twice), and the look-up table holds a hash of the key and the entry's number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire::collection {

// What the collection says of a track beyond its artist and title; empty text and zero
// numbers where it says nothing.
struct Details {
  std::string album;
  std::string label;
  std::string genre;
  std::string key; // the collection's own key text ("Am", "8A")
  int year = 0;
  double bpm = 0;

  bool empty() const {
    return album.empty() && label.empty() && genre.empty() && key.empty() && year == 0 && bpm == 0;
  }
  friend bool operator==(const Details&, const Details&) = default;
};

// The known details as JSON members, each with its leading comma, in this order: "album",
// "label", "genre", "year" (a number), "bpm" (a number), "key"; nothing for what is unknown.
std::string detailsJsonMembers(const Details& d);
// A tempo as it is shown: 122, 121.5, 128.125; "" for none (or none that makes sense).
std::string bpmText(double bpm);

struct Entry {
  std::string artist;
  std::string title;
  std::string file; // the audio file's local path, UTF-8; empty where it has none here
  Details details;
};

class Index {
public:
  // Adds an entry; entries keep the order they were added in.
  void add(const Entry& entry);
  // Readies the look-up table; call once all entries are added.
  void seal();

  std::size_t size() const { return entries_.size(); }
  // The entries with this artist and title (white space at either end and letter case do not
  // count), in the order of the collection.
  std::vector<Entry> find(std::string_view artist, std::string_view title) const;
  // What the index holds in memory, in bytes.
  std::size_t memoryBytes() const;

private:
  enum Field : std::uint8_t { artist, title, file, album, label, genre, key, fieldCount };
  struct Record {
    std::uint32_t at;                // where its text starts: block number, then offset in it
    std::uint16_t length[fieldCount]; // each field's length, back to back from `at`
    std::uint16_t year;
    float bpm;
  };
  struct Key {
    std::uint64_t hash;
    std::uint32_t record;
    friend bool operator<(const Key& a, const Key& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.record < b.record;
    }
  };

  std::string_view field(const Record& r, Field f) const;
  Entry entry(const Record& r) const;

  static constexpr std::size_t kBlockBits = 20;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << kBlockBits;
  std::vector<std::unique_ptr<char[]>> blocks_; // an entry's text never spans two
  std::size_t used_ = 0;                        // bytes used of the last block
  std::vector<Record> entries_;
  std::vector<Key> keys_;
};

// The look-up key of an artist and title: trimmed, case-folded, one hash.
std::uint64_t trackKeyHash(std::string_view artist, std::string_view title);

} // namespace cuewire::collection
