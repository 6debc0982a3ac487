/*
 * Feeds the file to expat in chunks and turns the elements expat reports into index entries. The
 * callbacks pass to one Reading, which tracks the depth of open elements, fills the current entry
 * from its direct children and adds it when its element closes. A callback that finds something
 * unacceptable notes a reason and stops the parser, and the read loop then returns that reason.
 * The loop itself watches the total size and how far the parser got without reporting anything,
 * and seals the index once the whole file has parsed.
 */
#include "collection/nml.hpp"

#include <expat.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace cuewire::collection {

using namespace text;

PathStyle nativePathStyle() {
#ifdef _WIN32
  return PathStyle::windows;
#else
  return PathStyle::posix;
#endif
}

namespace {

bool isDrive(std::string_view volume) {
  return volume.size() == 2 && volume[1] == ':' &&
         ((volume[0] >= 'A' && volume[0] <= 'Z') || (volume[0] >= 'a' && volume[0] <= 'z'));
}

} // namespace

// With style windows, volume "C:", DIR "/:Music/:House/:" and FILE "a.mp3" give
// C:\Music\House\a.mp3. The volume decides the start of the path, then each part of DIR and the
// file name are appended.
std::string localPath(std::string_view volume, std::string_view dir, std::string_view file, const Volumes& volumes,
                      PathStyle style) {
  if (file.empty()) {
    return {};
  }
  const char separator = style == PathStyle::windows ? '\\' : '/';
  std::string path;
  // A volume mapped to an empty folder counts as not mapped and falls through to the rules of the
  // style.
  if (const auto mapped = volumes.find(volume); mapped != volumes.end() && !mapped->second.empty()) {
    path = mapped->second;
  } else if (style == PathStyle::windows && (isDrive(volume) || volume.starts_with("\\\\"))) {
    path = volume; // a drive, or a network share (\\nas\music) as Windows reaches it
  } else if (style == PathStyle::posix && !volume.empty() && !isDrive(volume) && !volume.starts_with("\\\\")) {
    path = concat({"/Volumes/", volume});
  } else {
    return {};
  }
  const auto append = [&](std::string_view name) {
    // path is never empty here, as each branch above that goes on gives it at least one character,
    // so back() is valid. A mapped folder that already ends in a separator gets no second one.
    if (path.back() != '/' && path.back() != separator) {
      path += separator;
    }
    path.append(name);
  };
  // DIR is "/:"-separated, with a separator at either end.
  for (std::size_t at = 0; at <= dir.size();) {
    // Without a further separator the part runs to the end of DIR. Empty parts, such as those
    // before the first and after the last separator, have next == at and are skipped.
    const std::size_t next = std::min(dir.find("/:", at), dir.size());
    if (next > at) {
      append(dir.substr(at, next - at));
    }
    at = next + 2;
  }
  append(file);
  return path;
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Expat passes attributes as name, value, name, value and so on, ended by a null pointer.
const char* attribute(const XML_Char** attrs, std::string_view name) {
  for (; attrs[0] != nullptr; attrs += 2) {
    if (name == attrs[0]) {
      return attrs[1];
    }
  }
  return nullptr;
}

std::string attributeText(const XML_Char** attrs, std::string_view name) {
  const char* value = attribute(attrs, name);
  return value == nullptr ? std::string() : std::string(trimSpace(value));
}

// A detail as the pages and the post show it: one line, of a length an event has room for.
std::string detailText(const XML_Char** attrs, std::string_view name) {
  // Cutting comes after the control characters are replaced, and the second trim takes off a blank
  // that either step may leave at an end.
  const std::string line = controlsToSpaces(attributeText(attrs, name));
  return std::string(trimSpace(truncateUtf8(line, kMaxDetailBytes)));
}

// RELEASE_DATE is "2019/5/3", or "2019/0/0" for a year alone.
int yearOf(std::string_view date) {
  int year = 0;
  // Parsing stops at the first character that is no digit, so "2019/5/3" gives 2019. Text without
  // a leading number, a negative year or one too large for an int gives 0.
  const auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), year);
  return ec == std::errc() && end != date.data() && year > 0 && year < 10000 ? year : 0;
}

double numberOf(std::string_view text) {
  // Parsed by hand: from_chars for double is not in every C++ library this builds with.
  double whole = 0;
  double scale = 0;
  bool any = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      any = true;
      // scale stays 0 until the point is met. For "121.5" the digits build 121, the point sets
      // scale to 0.1, and the 5 then adds 0.5. A second point or any other character makes the
      // whole text 0.
      if (scale == 0) {
        whole = whole * 10 + (c - '0');
      } else {
        whole += (c - '0') * scale;
        scale /= 10;
      }
    } else if (c == '.' && scale == 0) {
      scale = 0.1;
    } else {
      return 0;
    }
  }
  return any && whole < 1000 ? whole : 0;
}

struct Reading {
  Reading(const Volumes& v, PathStyle s) : volumes(v), style(s) {}

  // Held by reference: the map has to outlive the Reading.
  const Volumes& volumes;
  PathStyle style;
  XML_Parser parser = nullptr;
  Index index;
  int depth = 0;            // elements open
  int collectionDepth = 0;  // the depth of COLLECTION while it is open, else 0
  bool sawCollection = false;
  std::optional<Entry> entry; // the ENTRY being read
  bool event = false;       // the parser reported something since the last chunk
  std::optional<std::string> failure;

  // Keeps the first reason, since expat may still deliver a callback after it was told to stop.
  // The stop cannot be resumed and makes the running XML_ParseBuffer call return an error.
  void fail(std::string reason) {
    if (!failure) {
      failure = std::move(reason);
    }
    XML_StopParser(parser, XML_FALSE);
  }

  // Depth tells which elements count: the root is 1, COLLECTION 2, an ENTRY 3 and its details 4.
  // The same names at other depths or outside COLLECTION are passed over.
  void start(std::string_view name, const XML_Char** attrs) {
    event = true;
    // Counted before any return, because end() takes one off for each element whatever start()
    // made of it.
    if (++depth > kMaxNmlDepth) {
      fail(concat({"its elements nest over ", std::to_string(kMaxNmlDepth), " deep, which no Traktor collection's do"}));
      return;
    }
    if (depth == 1) {
      if (name != "NML") {
        fail(concat({"it is not a Traktor collection (its root element is ", quote(name), ", not NML)"}));
      }
      return;
    }
    if (depth == 2 && name == "COLLECTION") {
      collectionDepth = depth;
      sawCollection = true;
      return;
    }
    if (collectionDepth == 0) {
      return;
    }
    if (depth == collectionDepth + 1 && name == "ENTRY") {
      entry.emplace();
      entry->artist = attributeText(attrs, "ARTIST");
      entry->title = attributeText(attrs, "TITLE");
      return;
    }
    // Deeper elements inside an entry are ignored, so their attributes cannot overwrite its
    // details.
    if (!entry || depth != collectionDepth + 2) {
      return;
    }
    if (name == "LOCATION") {
      const char* volume = attribute(attrs, "VOLUME");
      const char* dir = attribute(attrs, "DIR");
      const char* file = attribute(attrs, "FILE");
      // Missing attributes become empty texts. An empty result leaves the entry without a file,
      // but it is still indexed.
      entry->file = localPath(volume ? volume : "", dir ? dir : "", file ? file : "", volumes, style);
    } else if (name == "ALBUM") {
      entry->details.album = detailText(attrs, "TITLE");
    } else if (name == "INFO") {
      entry->details.genre = detailText(attrs, "GENRE");
      entry->details.label = detailText(attrs, "LABEL");
      entry->details.key = detailText(attrs, "KEY");
      entry->details.year = yearOf(attributeText(attrs, "RELEASE_DATE"));
    } else if (name == "TEMPO") {
      entry->details.bpm = numberOf(attributeText(attrs, "BPM"));
    }
  }

  // depth still counts the closing element here, so it is compared first and lowered last.
  void end() {
    event = true;
    if (entry && depth == collectionDepth + 1) {
      // An entry with neither artist nor title is dropped, as no look-up could name it.
      if (!entry->artist.empty() || !entry->title.empty()) {
        // Tested before adding, so a file with exactly the limit passes and the next entry fails.
        if (index.size() == kMaxCollectionEntries) {
          fail(concat({"it holds over ", std::to_string(kMaxCollectionEntries), " entries"}));
        } else {
          index.add(*entry);
        }
      }
      entry.reset();
    }
    // From here on, elements named ENTRY are no longer taken.
    if (depth == collectionDepth) {
      collectionDepth = 0;
    }
    --depth;
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<Reading*>(data)->start(name, attrs);
}
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Reading*>(data)->end(); }
// The text itself is not used; its arrival only shows that the parser is getting on.
void XMLCALL onText(void* data, const XML_Char*, int) { static_cast<Reading*>(data)->event = true; }
// Traktor never writes a document type declaration. One that declares entities could make
// the parser expand text until memory runs out, and one whose internal subset gives elements
// default attributes has them expanded for every element.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reading*>(data)->fail("it has a document type declaration, which no Traktor collection has");
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

} // namespace

std::expected<Index, std::string> readNml(io::Reader& in, const Volumes& volumes, PathStyle style) {
  // The encoding given here overrides the one the file declares.
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    return std::unexpected("no memory for the XML parser");
  }
  Reading r(volumes, style);
  r.parser = parser.get();
  // The callbacks get this address back, so r has to stay where it is until parsing ends.
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  std::size_t total = 0;
  std::size_t sinceEvent = 0;
  for (;;) {
    // The file is read straight into expat's own buffer, which saves a copy; a new one is asked
    // for before each read.
    void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(kChunk));
    if (buffer == nullptr) {
      return std::unexpected("no memory for the XML parser");
    }
    const auto n = in.read(std::span<char>(static_cast<char*>(buffer), kChunk));
    // The reader reports the end of the file as an error of its own kind. That one is not a
    // failure: it leads to a last, empty parse that tells expat nothing follows, which is how an
    // unclosed element comes to light.
    const bool last = !n && n.error().kind == io::ErrorKind::eof;
    if (!n && !last) {
      return std::unexpected(concat({"it could not be read to its end: ", n.error().message}));
    }
    const std::size_t got = n ? *n : 0;
    total += got;
    if (total > kMaxCollectionBytes) {
      return std::unexpected(concat({"it is over ", std::to_string(kMaxCollectionBytes >> 20), " MiB"}));
    }
    r.event = false;
    if (XML_ParseBuffer(parser.get(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // Asked first: after a deliberate stop expat's own code says just that parsing was aborted.
      if (r.failure) {
        return std::unexpected(*r.failure);
      }
      const XML_Error code = XML_GetErrorCode(parser.get());
      const std::string line = std::to_string(XML_GetCurrentLineNumber(parser.get()));
      if (last && r.depth > 0) {
        return std::unexpected(concat({"it ends inside the collection (line ", line, "): cut short?"}));
      }
      return std::unexpected(concat({"it is not well-formed XML (line ", line, ": ", XML_ErrorString(code), ")"}));
    }
    // A chunk in which anything was reported starts the count anew. With full chunks of 64 KiB, 16
    // silent ones reach exactly 1 MiB and still pass; the 17th ends the read.
    sinceEvent = r.event ? 0 : sinceEvent + got;
    if (sinceEvent > kMaxNmlElementBytes) {
      return std::unexpected(concat({"it has an element or text over ", std::to_string(kMaxNmlElementBytes >> 20),
                                     " MiB long, which no Traktor collection does"}));
    }
    if (last) {
      break;
    }
  }
  // Well-formed XML with an NML root can still lack the collection; one that is there but empty is
  // accepted and gives an index of size 0.
  if (!r.sawCollection) {
    return std::unexpected("it is not a Traktor collection (it has no COLLECTION element)");
  }
  // Needed before the index is handed out, as find() relies on sorted keys.
  r.index.seal();
  return std::move(r.index);
}

} // namespace cuewire::collection
