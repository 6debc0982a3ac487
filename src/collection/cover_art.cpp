/*
 * Finds a picture for an audio file, first in its tags and then among the images beside it. The
 * file's extension picks the TagLib class, which reads through a stream that ignores writes; the
 * folder search matches names against a fixed list. Both ways apply the same size limit and let
 * imageType() judge the bytes, so a returned picture has one of four known types whatever its tag
 * or file name claims. An empty result from the tags, for whatever reason, sends coverOf() on to
 * the folder.
 */
#include "collection/cover_art.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tiostream.h>
#include <taglib/tdebuglistener.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/read_only_file.hpp"
#include "platform/system.hpp"

namespace cuewire::collection {

// Judges by the leading bytes alone; empty or short input matches nothing. The views returned
// point to string literals, so they stay good after the bytes are moved or freed.
std::optional<std::string_view> imageType(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) {
    return "image/jpeg";
  }
  if (b.starts_with("\x89PNG\r\n\x1A\n")) {
    return "image/png";
  }
  // RIFF also opens WAV and AVI files, and bytes 4 to 7 hold a size, so the form name at byte 8
  // decides. The length test comes first because substr() throws when it starts past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    return "image/gif";
  }
  return std::nullopt;
}

namespace {

std::string shown(const std::filesystem::path& p) { return platform::pathText(p); }

// A candidate picture: kept when it is an image of an allowed size.
std::optional<Picture> picture(const TagLib::ByteVector& data, const std::filesystem::path& from) {
  // Tested before the copy, so an oversized picture costs no second buffer. Exactly 8 MiB
  // (8,388,608 bytes) still passes.
  if (data.size() > kMaxPictureBytes) {
    logDebug("[COVER] " + shown(from) + ": its picture is over 8 MiB");
    return std::nullopt;
  }
  std::string bytes(data.data(), data.size());
  const auto type = imageType(bytes);
  if (!type) {
    logDebug("[COVER] " + shown(from) + ": its picture is no JPEG, PNG, WebP or GIF");
    return std::nullopt;
  }
  return Picture{std::move(bytes), *type, shown(from)};
}

// ID3v2 (MP3, AIFF, WAV): the front cover, else the first picture.
std::optional<Picture> fromId3(TagLib::ID3v2::Tag* tag, const std::filesystem::path& from) {
  if (tag == nullptr) {
    return std::nullopt;
  }
  // A tag without such frames gives an empty list, and so no picture.
  const TagLib::ID3v2::FrameList& frames = tag->frameListMap()["APIC"];
  const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
  for (const auto* frame : frames) {
    const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    // The first picture is held until a front cover replaces it, and a front cover is not
    // replaced: back A, front B, front C gives B. The cast passes over frames that TagLib did not
    // parse as pictures.
    if (pic != nullptr && (chosen == nullptr || (pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover &&
                                                 chosen->type() != TagLib::ID3v2::AttachedPictureFrame::FrontCover))) {
      chosen = pic;
    }
  }
  return chosen ? picture(chosen->picture(), from) : std::nullopt;
}

// FLAC, Ogg Vorbis and Opus pictures.
std::optional<Picture> fromFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures,
                                        const std::filesystem::path& from) {
  const TagLib::FLAC::Picture* chosen = nullptr;
  for (const auto* pic : pictures) {
    // The same choice as in fromId3(): the first front cover, else the first picture.
    if (chosen == nullptr ||
        (pic->type() == TagLib::FLAC::Picture::FrontCover && chosen->type() != TagLib::FLAC::Picture::FrontCover)) {
      chosen = pic;
    }
  }
  return chosen ? picture(chosen->data(), from) : std::nullopt;
}

// TagLib's complaints about a file go to the debug log, never to standard error.
class TagLibToLog final : public TagLib::DebugListener {
public:
  void printMessage(const TagLib::String& msg) override {
    logDebug("[COVER] TagLib: " + std::string(text::trimSpace(msg.to8Bit(true))));
  }
};

void routeTagLibMessages() {
  // TagLib keeps the bare pointer for the whole process, so the listener has to be static. The
  // once_flag lets several threads make the first call together.
  static TagLibToLog listener;
  static std::once_flag once;
  std::call_once(once, [] { TagLib::setDebugListener(&listener); });
}

std::string lowerExtension(const std::filesystem::path& p) {
  return text::toLower(platform::pathText(p.extension()));
}

// A file TagLib cannot open or make sense of (locked, unreadable, not what its name says).
std::nullopt_t unreadable(const std::filesystem::path& audio) {
  logDebug("[COVER] " + shown(audio) + " could not be read");
  return std::nullopt;
}

// What TagLib reads a file through: opened for reading only (TagLib's own FileStream opens
// read-write first, and on Windows without sharing deletion). Every way to write does nothing.
class ReadOnlyStream final : public TagLib::IOStream {
public:
  ReadOnlyStream(platform::ReadOnlyFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // Points into path_, which is why the stream keeps a copy of the path.
  TagLib::FileName name() const override { return path_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    // A length a file declares is never allocated past what the file holds.
    const long at = tell();
    const long size = length_();
    // A position at or past the end leaves 0, which also keeps the subtraction from going
    // negative. In a 100-byte file at position 90, a request for 4,000,000 bytes allocates 10.
    const unsigned long left = at >= 0 && size > at ? static_cast<unsigned long>(size - at) : 0;
    TagLib::ByteVector block(static_cast<unsigned int>(std::min(length, left)), '\0');
    std::size_t have = 0;
    // One read may bring less than asked, so it repeats until the block is full. An error ends it
    // just as the end of the file does.
    while (have < block.size()) {
      auto n = file_.read(std::span<char>(block.data() + have, block.size() - have));
      if (!n || *n == 0) {
        break;
      }
      have += *n;
    }
    // Cut to what arrived, so the zeros the block was filled with are not taken for file content.
    block.resize(static_cast<unsigned int>(have));
    return block;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    file_.seek(offset, p == Beginning ? platform::ReadOnlyFile::From::beginning
                       : p == Current  ? platform::ReadOnlyFile::From::current
                                       : platform::ReadOnlyFile::From::end);
  }
  long tell() const override { return static_cast<long>(file_.tell()); }
  long length() override { return length_(); }
  void truncate(long) override {}

private:
  long length_() const {
    const auto size = file_.size();
    // An unknown size counts as 0, and readBlock() then returns nothing.
    return size ? static_cast<long>(*size) : 0;
  }
  platform::ReadOnlyFile file_;
  std::filesystem::path path_;
};

std::optional<Picture> readEmbedded(const std::filesystem::path& audio) {
  const std::string ext = lowerExtension(audio);
  static constexpr std::array<std::string_view, 12> kTagged{".mp3", ".m4a", ".mp4", ".aac", ".alac", ".flac",
                                                            ".ogg", ".oga", ".opus", ".aif", ".aiff", ".wav"};
  if (std::find(kTagged.begin(), kTagged.end(), ext) == kTagged.end()) {
    return std::nullopt; // a format that carries no picture TagLib reads: the folder may have one
  }
  auto opened = platform::ReadOnlyFile::open(audio);
  if (!opened) {
    logDebug("[COVER] " + shown(audio) + " could not be opened: " + opened.error());
    return std::nullopt;
  }
  // Declared before the TagLib file objects, which only borrow it, so it is destroyed after them.
  ReadOnlyStream stream(std::move(*opened), audio);
  TagLib::IOStream* const in = &stream;
  if (ext == ".mp3") {
    // The false here and below skips the audio properties (length, bitrate), which a cover does
    // not need.
    TagLib::MPEG::File f(in, TagLib::ID3v2::FrameFactory::instance(), false);
    return f.isValid() ? fromId3(f.ID3v2Tag(), audio) : unreadable(audio);
  }
  // A file with one of these extensions that is no MP4 container fails isValid() and ends as
  // unreadable.
  if (ext == ".m4a" || ext == ".mp4" || ext == ".aac" || ext == ".alac") {
    TagLib::MP4::File f(in, false);
    if (!f.isValid() || f.tag() == nullptr) {
      return unreadable(audio);
    }
    if (!f.tag()->contains("covr")) {
      return std::nullopt;
    }
    const TagLib::MP4::CoverArtList covers = f.tag()->item("covr").toCoverArtList();
    // MP4 covers carry no front or back mark, so the first one is taken.
    return covers.isEmpty() ? std::nullopt : picture(covers.front().data(), audio);
  }
  if (ext == ".flac") {
    TagLib::FLAC::File f(in, TagLib::ID3v2::FrameFactory::instance(), false);
    return f.isValid() ? fromFlacPictures(f.pictureList(), audio) : unreadable(audio);
  }
  if (ext == ".ogg" || ext == ".oga") {
    TagLib::Ogg::Vorbis::File f(in, false);
    return f.isValid() && f.tag() != nullptr ? fromFlacPictures(f.tag()->pictureList(), audio) : unreadable(audio);
  }
  if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(in, false);
    return f.isValid() && f.tag() != nullptr ? fromFlacPictures(f.tag()->pictureList(), audio) : unreadable(audio);
  }
  if (ext == ".aif" || ext == ".aiff") {
    TagLib::RIFF::AIFF::File f(in, false);
    // For AIFF tag() is the ID3v2 tag itself; for WAV it combines ID3v2 with the INFO chunk, so
    // the ID3v2 tag is asked for by name below.
    return f.isValid() ? fromId3(f.tag(), audio) : unreadable(audio);
  }
  TagLib::RIFF::WAV::File f(in, false); // .wav
  return f.isValid() ? fromId3(f.ID3v2Tag(), audio) : unreadable(audio);
}

} // namespace

std::optional<Picture> embeddedPicture(const std::filesystem::path& audio) {
  // Before the read, so that complaints about the very first file reach the log too.
  routeTagLibMessages();
  try {
    return readEmbedded(audio);
  } catch (const std::exception& e) { // TagLib allocates for what a file declares
    logDebug("[COVER] " + shown(audio) + " could not be read: " + e.what());
    return std::nullopt;
  }
}

std::optional<Picture> folderPicture(const std::filesystem::path& audio) {
  static constexpr std::array<std::string_view, 4> kNames{"cover", "folder", "front", "album"};
  static constexpr std::array<std::string_view, 3> kExtensions{".jpg", ".jpeg", ".png"};
  // The folder's images by name, whatever their letter case, in the order of kNames.
  std::array<std::optional<std::filesystem::path>, kNames.size()> found;
  const std::filesystem::path folder = audio.parent_path();
  const auto names = platform::folderNames(folder, kMaxFolderEntries);
  if (!names) {
    logDebug("[COVER] " + shown(folder) + " cannot be listed");
    return std::nullopt;
  }
  // A folder of exactly 10,000 names is still searched.
  if (names->size() > kMaxFolderEntries) {
    logDebug("[COVER] " + shown(folder) + " holds over " + std::to_string(kMaxFolderEntries) +
             " files: no folder picture is looked for there");
    return std::nullopt;
  }
  for (const std::filesystem::path& name : *names) {
    // Cover.JPG becomes cover and .jpg and matches; cover.old.jpg has the stem cover.old and does
    // not.
    const std::string stem = text::toLower(platform::pathText(name.stem()));
    const std::string ext = lowerExtension(name);
    const auto known = std::find(kNames.begin(), kNames.end(), stem);
    if (known != kNames.end() && std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end()) {
      auto& slot = found[static_cast<std::size_t>(known - kNames.begin())];
      // The smaller path wins, so cover.jpeg comes before cover.jpg, and that before cover.png.
      if (!slot || folder / name < *slot) { // the same choice whatever order the folder lists them in
        slot = folder / name;
      }
    }
  }
  // A candidate that cannot be used gives way to the next name, not to another extension of the
  // same name: after a bad cover.jpg comes the folder slot.
  for (const auto& candidate : found) {
    if (!candidate) {
      continue;
    }
    auto bytes = platform::readSmallFile(*candidate, kMaxPictureBytes);
    if (!bytes) {
      logDebug("[COVER] " + shown(*candidate) + " cannot be read or is over 8 MiB: " + bytes.error());
      continue;
    }
    if (const auto type = imageType(*bytes)) {
      return Picture{std::move(*bytes), *type, shown(*candidate)};
    }
    logDebug("[COVER] " + shown(*candidate) + " is no JPEG, PNG, WebP or GIF");
  }
  return std::nullopt;
}

std::optional<Picture> coverOf(const std::filesystem::path& audio) {
  std::error_code ec;
  // Without this check a deleted track would still get its folder's image. The error_code form
  // reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_regular_file(platform::longPathForm(audio), ec)) {
    logDebug("[COVER] " + shown(audio) + " is not there");
    return std::nullopt;
  }
  if (auto embedded = embeddedPicture(audio)) {
    return embedded;
  }
  return folderPicture(audio);
}

} // namespace cuewire::collection
