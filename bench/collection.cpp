// The DJ's collection: reading a Traktor collection of 100 000 entries (about 80 MB, entries
// as Traktor 3 writes them: AUDIO_ID, INFO, TEMPO, LOUDNESS, MUSICAL_KEY, cue points), the
// index's memory and a look-up's time; then, with the real binary, the time from a track's
// detection to /cover/ID answering the 1 MB JPEG embedded in its MP3, and beside it the web
// search's time for the same track (the public services, when this machine reaches them).
//
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/bench/collection build/linux-release/cuewire [ENTRIES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "app_under_test.hpp"
#include "collection/nml.hpp"
#include "platform/byte_reader.hpp"
#include "platform/system.hpp"
#include "support/loopback.hpp"
#include "support/stub_http.hpp"
#include "support/temp_dir.hpp"

using namespace cuewire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string artistOf(std::size_t i) { return "Artist " + std::to_string(i % 9973); }
std::string titleOf(std::size_t i) { return "Track Number " + std::to_string(i) + " (Original Mix)"; }

std::string entry(std::size_t i) {
  static const std::string audioId(48, 'Z');
  const std::string n = std::to_string(i);
  return "<ENTRY MODIFIED_DATE=\"2025/3/14\" MODIFIED_TIME=\"40372\" AUDIO_ID=\"AWAW" + audioId + "\" TITLE=\"" +
         titleOf(i) + "\" ARTIST=\"" + artistOf(i) +
         "\">\n<LOCATION DIR=\"/:Users/:dj/:Music/:Promos/:Label " + std::to_string(i % 311) + "/:\" FILE=\"" + n +
         " - Track Number " + n + ".mp3\" VOLUME=\"C:\" VOLUMEID=\"9e1f2b3c\"></LOCATION>\n"
         "<ALBUM TRACK=\"3\" TITLE=\"Album " + std::to_string(i % 4001) + "\"></ALBUM>\n"
         "<MODIFICATION_INFO AUTHOR_TYPE=\"user\"></MODIFICATION_INFO>\n"
         "<INFO BITRATE=\"320000\" GENRE=\"Deep House\" LABEL=\"Label " + std::to_string(i % 311) +
         "\" KEY=\"8A\" PLAYTIME=\"412\" PLAYTIME_FLOAT=\"411.846527\" "
         "IMPORT_DATE=\"2025/3/14\" LAST_PLAYED=\"2025/11/2\" RELEASE_DATE=\"2024/6/7\" FLAGS=\"14\" "
         "FILESIZE=\"16144\"></INFO>\n"
         "<TEMPO BPM=\"124.000031\" BPM_QUALITY=\"100.000000\"></TEMPO>\n"
         "<MUSICAL_KEY VALUE=\"21\"></MUSICAL_KEY>\n"
         "<CUE_V2 NAME=\"AutoGrid\" DISPL_ORDER=\"0\" TYPE=\"4\" START=\"112.431\" LEN=\"0.000000\" REPEATS=\"-1\" "
         "HOTCUE=\"0\"></CUE_V2>\n"
         "</ENTRY>\n";
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void adminUpdate(std::uint16_t port, const std::string& artist, const std::string& title) {
  const auto plus = [](std::string s) {
    std::replace(s.begin(), s.end(), ' ', '+');
    return s;
  };
  test::roundTrip(port, "GET /admin/metadata?artist=" + plus(artist) + "&title=" + plus(title) +
                            " HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n");
}

// The body of a GET's answer.
std::string get(std::uint16_t port, const std::string& path) {
  const std::string answer = test::roundTrip(port, "GET " + path + " HTTP/1.0\r\n\r\n");
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

void readCollection(std::size_t entries) {
  std::string nml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n<NML VERSION=\"19\">"
                    "<HEAD COMPANY=\"www.native-instruments.com\" PROGRAM=\"Traktor\"></HEAD>\n<COLLECTION ENTRIES=\"" +
                    std::to_string(entries) + "\">\n";
  for (std::size_t i = 0; i < entries; ++i) {
    nml += entry(i);
  }
  nml += "</COLLECTION>\n</NML>\n";
  test::TempDir dir;
  const auto path = dir.path() / "collection.nml";
  std::ofstream(path, std::ios::binary) << nml;
  const double megabytes = static_cast<double>(nml.size()) / 1e6;
  nml.clear();
  nml.shrink_to_fit();

  const auto rss = [] { return std::atol(bench::procStatusField(getpid(), "VmRSS").c_str()); };
  const long rssBefore = rss();
  io::FileReader file(path); // as the library reads it: through the disk cache
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto index = collection::readNml(file, {}, collection::PathStyle::windows);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  if (!index) {
    std::printf("the collection was not read: %s\n", index.error().c_str());
    std::exit(1);
  }
  std::printf("collection: %zu entries, %.1f MB: read in %.2f s (%.2f CPU-s, one thread)\n", index->size(), megabytes,
              wall, cpu);
  std::printf("index: %.1f MB held; resident memory %.1f MB more than before the read (peak of the process %.1f MB, "
              "the generated text included)\n",
              static_cast<double>(index->memoryBytes()) / 1e6, static_cast<double>(rss() - rssBefore) / 1e3,
              static_cast<double>(maxRssKiB()) / 1e3);

  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, entries - 1);
  constexpr int kLookups = 200000;
  std::size_t found = 0;
  const auto l0 = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    const std::size_t n = pick(random);
    // Half of them as Traktor may send them, in other letter case; a tenth not in it.
    found += index->find(i % 2 ? artistOf(n) : "ARTIST " + std::to_string(n % 9973),
                         i % 10 == 0 ? "Unknown Track" : titleOf(n))
                 .size();
  }
  const double per = std::chrono::duration<double, std::micro>(Clock::now() - l0).count() / kLookups;
  std::printf("look-up: %.2f us each (%d look-ups, %zu found)\n", per, kLookups, found);
}

// Detection (an admin update's answer) to /cover/ID answered whole, `rounds` times.
void coverFromTheFile(const std::string& binary) {
  test::TempDir media;
  const auto jpg = media.path() / "big.jpg";
  const auto wav = media.path() / "tone.wav";
  const std::string make =
      "convert -size 900x900 plasma:red-blue -attenuate 2 +noise Gaussian -quality 90 '" + jpg.string() +
      "' && ffmpeg -v error -y -f lavfi -i sine=duration=2 '" + wav.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::printf("cover: ImageMagick or ffmpeg failed\n");
    return;
  }
  for (const char* name : {"a", "b"}) {
    const std::string attach = "ffmpeg -v error -y -i '" + wav.string() + "' -i '" + jpg.string() +
                               "' -map 0 -map 1 -c:a libmp3lame -c:v copy -id3v2_version 3 '" +
                               (media.path() / (std::string(name) + ".mp3")).string() + "'";
    if (std::system(attach.c_str()) != 0) {
      std::printf("cover: ffmpeg could not attach the picture\n");
      return;
    }
  }
  const auto jpgBytes = std::filesystem::file_size(jpg);
  std::ofstream(media.path() / "collection.nml")
      << "<?xml version=\"1.0\"?><NML VERSION=\"19\"><COLLECTION>"
         "<ENTRY ARTIST=\"Bench\" TITLE=\"A\"><LOCATION VOLUME=\"Data\" DIR=\"/:\" FILE=\"a.mp3\"/></ENTRY>"
         "<ENTRY ARTIST=\"Bench\" TITLE=\"B\"><LOCATION VOLUME=\"Data\" DIR=\"/:\" FILE=\"b.mp3\"/></ENTRY>"
         "</COLLECTION></NML>";
  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  bench::AppUnderTest app(binary, overlay.baseURL(), "http://127.0.0.1:9", {}, bench::collectionSettings(media.path()));
  if (!app.started() || !app.proc->waitForOutput("Traktor collection: 2 tracks", 10s)) {
    std::printf("cover: the binary did not read the collection:\n%s\n", app.proc->output().c_str());
    return;
  }
  std::vector<double> ms;
  for (int round = 0; round < 20; ++round) {
    const std::string title = round % 2 ? "B" : "A";
    const auto t0 = Clock::now();
    adminUpdate(app.port, "Bench", title);
    std::string url;
    while (url.empty() && Clock::now() - t0 < 5s) {
      const std::string json = get(app.port, "/nowplaying.json");
      const auto at = json.find("\"coverUrl\":\"http");
      if (json.find("\"title\":\"" + title + "\"") != std::string::npos && at != std::string::npos) {
        url = json.substr(at + 12, json.find('"', at + 12) - at - 12);
      }
    }
    const std::string image = url.empty() ? std::string() : get(app.port, url.substr(url.find("/cover/")));
    if (image.size() < jpgBytes) {
      std::printf("cover: round %d: no cover served\n", round);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("cover from the file (%.2f MB JPEG in an MP3): detection to /cover/ID answered: p50 %.1f ms, max %.1f ms "
              "(%zu tracks)\n",
              static_cast<double>(jpgBytes) / 1e6, ms[ms.size() / 2], ms.back(), ms.size());
}

// The same track through the public search services, as a DJ without the collection has it.
void webSearch(const std::string& binary) {
  test::StubHttpServer overlay([](const test::RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  bench::AppUnderTest app(binary, overlay.baseURL(), "");
  if (!app.started()) {
    return;
  }
  const auto t0 = Clock::now();
  adminUpdate(app.port, "Bonobo", "Kerala");
  if (!app.proc->waitForOutput("[COVER] ", 10s) ||
      !(app.proc->waitForOutput("[COVER] Found", 5s) || app.proc->waitForOutput("Not found", 1s) ||
        app.proc->waitForOutput("Search timeout", 1s))) {
    std::printf("web search: no answer\n");
    return;
  }
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::string out = app.proc->output();
  if (out.find("[COVER] Found") != std::string::npos) {
    std::printf("web search (iTunes, then Deezer) for the same kind of track: cover URL after %.0f ms\n", took);
  } else {
    std::printf("web search: the public services gave no cover from this machine after %.0f ms "
                "(no internet here?)\n",
                took);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CUEWIRE_BINARY [ENTRIES]\n", argv[0]);
    return 2;
  }
  readCollection(argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 100000);
  coverFromTheFile(argv[1]);
  webSearch(argv[1]);
}
