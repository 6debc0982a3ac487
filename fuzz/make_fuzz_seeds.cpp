// Writes the seed corpus of each fuzz target into a folder of its name below the one given:
//   make_fuzz_seeds build/fuzz/corpus
#include <filesystem>
#include <fstream>

#include "support/nml_builder.hpp"
#include "support/ogg_builder.hpp"

using namespace cuewire::test;

namespace {

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "corpus";
  // The first byte of a stream seed chooses the read size.
  const std::string whole(1, '\0');
  const std::string small(1, '\x05');
  const std::string chain = chainedTrack(1, {"ENCODER=Traktor"}, 1, 800) +
                            chainedTrack(2, {"ARTIST=A", "TITLE=B"}, 1, 800);
  write(dir / "request_head" / "status", whole + "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  write(dir / "request_head" / "source",
        small + "SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                "Content-Type: application/ogg\r\nice-name: Mix\r\n\r\nOggS");
  write(dir / "request_head" / "put",
        whole + "PUT /traktor HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  write(dir / "request_head" / "admin", whole + "GET /admin/metadata?mode=updinfo&song=A+-+B HTTP/1.0\n\n");
  write(dir / "ogg" / "chain", whole + chain);
  write(dir / "ogg" / "chain-small-reads", small + chain);
  const std::string mixed = chainedTrack(1, {"ARTIST=A", "TITLE=B"}, 1, 800) + opusTrack(2, {"ARTIST=O", "TITLE=P"}, 1) +
                            flacTrack(3, {"ARTIST=F", "TITLE=L"}, 300) + opusTrack(4, {"COMMENT=C - D"}, 1);
  write(dir / "ogg" / "vorbis-opus-flac", whole + mixed);
  write(dir / "ogg" / "vorbis-opus-flac-small-reads", small + mixed);
  // A picture block spread over pages of two segments: a packet across pages in 1.5 KiB (a
  // 64 KiB page would make every input of the corpus as slow to read).
  write(dir / "ogg" / "flac-picture-across-pages", whole + flacTrack(5, {"TITLE=T"}, 1000, 2));
  // The stream cutter: format byte (0 Ogg, 1 MP3, 2 AAC; +0x80 with ICY blocks), piece byte.
  write(dir / "stream_cut" / "ogg-chain", std::string("\x00\x00", 2) + chain);
  write(dir / "stream_cut" / "ogg-junk-small-pieces", std::string("\x00\x07", 2) + "junkOggS" + chain);
  std::string frames;
  for (int i = 0; i < 6; ++i) {
    std::string frame = {'\xFF', '\xFB', i % 3 == 2 ? '\x92' : '\x90', '\x64'};
    frame.resize(i % 3 == 2 ? 418 : 417, static_cast<char>(i));
    frames += frame;
  }
  write(dir / "stream_cut" / "mp3-frames", std::string("\x01\x40", 2) + "ID3\x04" + frames);
  write(dir / "stream_cut" / "mp3-icy", std::string("\x81\x00", 2) + frames.substr(0, 1) + "\x01StreamTitle='A';" +
                                             std::string(1, '\0') + frames.substr(1));
  write(dir / "flac_metadata" / "comment", flacBlock(4, vorbisCommentBody("reference libFLAC 1.4.2", {"TITLE=T"}), true));
  write(dir / "flac_metadata" / "picture-then-comment",
        flacBlock(6, std::string(300, 'p'), false) + flacBlock(4, vorbisCommentBody("v", {"ARTIST=A", "TITLE=T"}), true));
  write(dir / "ogg" / "garbage-then-page", whole + "0123456789" + pageOf(3, 0x06, 0, {vorbisComment("v", {"TITLE=T"})}));
  write(dir / "vorbis_comment" / "tags", vorbisCommentBody("Native Instruments Media Library", {"ARTIST=A", "TITLE=T"}));
  write(dir / "vorbis_comment" / "comment", vorbisCommentBody("v", {"COMMENT=Band - Song", "", "X"}));
  write(dir / "chunked" / "two-chunks", whole + "5\r\nhello\r\n1a;ext=1\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n");
  std::string icy = std::string(1, '\0') + std::string(1, '\x0f') + std::string(16, 'a') + "\x03" +
                    "StreamTitle='Some Band - Some Song';";
  icy.resize(2 + 16 + 1 + 48, '\0');
  write(dir / "icy" / "title", icy);
  const std::string collection = nmlCollection(
      nmlEntry("Simon &amp; Garfunkel", "&quot;Mrs. Robinson&quot;", nmlLocation("C:", "/:Music/:", "a.mp3"),
               "<ALBUM TITLE=\"Bookends\"></ALBUM><INFO GENRE=\"Folk\" LABEL=\"Columbia\" KEY=\"5A\" "
               "RELEASE_DATE=\"1968/4/3\"></INFO><TEMPO BPM=\"92.500000\"></TEMPO>") +
      nmlEntry("Artist", "Title", nmlLocation("Macintosh HD", "/:Users/:dj/:", "b.m4a")));
  write(dir / "nml" / "collection", whole + collection);
  write(dir / "irc" / "session",
        ":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands\r\n"
        ":tmi.twitch.tv 001 moonbot :Welcome, GLHF!\r\n"
        ":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold\r\n"
        "PING :tmi.twitch.tv\r\n"
        "@badge-info=;display-name=DJ\\sFan;id=885196de-cb67-427a-baa8-82f9b0fcd05f;mod=0 "
        ":djfan!djfan@djfan.tmi.twitch.tv PRIVMSG #moonfold :!song please\r\n"
        ":tmi.twitch.tv NOTICE * :Login authentication failed\r\n"
        ":tmi.twitch.tv RECONNECT\r\n");
  write(dir / "nml" / "collection-small-reads", small + collection);
  return 0;
}
