// The Windows build under Wine, answering from Linux over loopback. Runs when the test
// command names the cross-built executable in CUEWIRE_WINDOWS_EXE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/digest.hpp"
#include "e2e/process.hpp"
#include "e2e/settings_owner.hpp"
#include "server/overlay_page.hpp"
#include "support/loopback.hpp"
#include "support/media.hpp"
#include "support/nml_builder.hpp"
#include "support/publish_fixture.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

// The .exe in `dir` started headless under Wine (without a display no window can be made, and
// the program serves on headless); the answer to its first /status, empty when none came.
std::string startHeadless(std::unique_ptr<Process>& proc, const std::filesystem::path& dir, std::uint16_t port) {
  // Wine runs the program in its own process: killing it ends the program.
  freshWineServer();
  proc = std::make_unique<Process>(std::vector<std::string>{"env", "-u", "DISPLAY", "wine",
                                                            (dir / "cuewire.exe").string()},
                                   dir);
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (answer.empty() && std::chrono::steady_clock::now() < end && !proc->waitExit(0ms)) {
    try {
      answer = roundTrip(port, "GET /status HTTP/1.0\r\n\r\n", 5s);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(250ms); // not listening yet
    }
  }
  return answer;
}

TEST(WindowsBuild, StartsUnderWineAnswersStatusAndPublishes) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  StubHttpServer itunes([](const RecordedRequest&) { return httpAnswer("200 OK", R"({"resultCount":0})"); });
  StubHttpServer deezer([](const RecordedRequest&) {
    return httpAnswer("200 OK", R"({"data":[{"album":{"cover_xl":"https://d/xl.jpg"}}]})");
  });
  setEnv("CUEWIRE_ITUNES_URL", itunes.baseURL());
  setEnv("CUEWIRE_DEEZER_URL", deezer.baseURL());
  TempDir dir;
  std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
  const std::uint16_t port = freePort();
  std::ofstream(dir.path() / "config.json")
      << "{\"apiUrl\": \"" << overlay.baseURL() << "\", \"broadcastPort\": " << port << "}";
  std::unique_ptr<Process> started;
  const std::string answer = startHeadless(started, dir.path(), port);
  Process& proc = *started;
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                    R"({"status":"ok","version":"0.5.3","traktorConnected":false,"lastTrack":{"artist":"","title":""}})")
      << proc.output();
  EXPECT_EQ(roundTrip(port, "PUT /elsewhere HTTP/1.1\r\n\r\n", 5s), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_TRUE(proc.waitForOutput("Broadcast listener active on  0.0.0.0:" + std::to_string(port), 10s))
      << "the log of a GUI-subsystem program reaches redirected output: " << proc.output();
  EXPECT_TRUE(proc.waitForOutput("] [!] GUI init failed \u2014 running headless\n", 10s)) << proc.output();

  // An admin update: WinHTTP asks both search stubs, the overlay client posts the track.
  const std::string reply = roundTrip(port,
                                      "GET /admin/metadata?song=Caribou+-+Odessa HTTP/1.0\r\n"
                                      "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
                                      20s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  ASSERT_TRUE(overlay.waitForRequests(2, 10s)) << proc.output();
  EXPECT_EQ(overlay.requests()[0].target(), "/health");
  const auto posts = overlay.bodies("/api/track"); // a later health probe may come in between
  ASSERT_EQ(posts.size(), 1U) << proc.output();
  EXPECT_EQ(posts[0], R"({"artist":"Caribou","title":"Odessa","coverUrl":"https://d/xl.jpg"})");
  EXPECT_EQ(itunes.requests().at(0).target(), "/search?term=Caribou+Odessa&media=music&entity=musicTrack&limit=5");

  // The built-in overlay: the same page as every build, what plays now, and the event stream
  // kept by the loop (IOCP here).
  EXPECT_EQ(roundTrip(port, "GET /overlay?hide=5 HTTP/1.1\r\nHost: x\r\n\r\n", 10s), overlayPageAnswer());
  const std::string now = roundTrip(port, "GET /nowplaying.json HTTP/1.0\r\n\r\n", 10s);
  EXPECT_NE(now.find(R"({"artist":"Caribou","title":"Odessa","coverUrl":"https://d/xl.jpg","startedAt":"20)"),
            std::string::npos)
      << now;
  net::TcpConn page = connectLoopback(port);
  ASSERT_TRUE(page.writeAll("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto readUntil = [&](std::string_view want) {
    std::string got;
    page.setReadDeadline(net::Clock::now() + 20s);
    char buf[1024];
    while (got.find(want) == std::string::npos) {
      const auto n = page.read(buf);
      if (!n || *n == 0) {
        break;
      }
      got.append(buf, *n);
    }
    return got;
  };
  EXPECT_NE(readUntil("\"coverUrl\":\"https://d/xl.jpg\"}\n\n").find("data: {\"artist\":\"Caribou\",\"title\":\"Odessa\""),
            std::string::npos);
  roundTrip(port, "GET /admin/metadata?song=Bonobo+-+Kerala HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
            20s);
  EXPECT_NE(readUntil("\n\n").find(R"(data: {"artist":"Bonobo","title":"Kerala","coverUrl":""})"), std::string::npos);
}

// The settings page of the .exe: served to this machine, a save with the page's token replaces
// config.json (Windows' replace in one step) keeping a member of somebody else's, and the port
// moves to a new listener.
TEST(WindowsBuild, TheSettingsPageSavesAndMovesThePort) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  TempDir dir;
  std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
  const std::uint16_t port = freePort();
  std::ofstream(dir.path() / "config.json")
      << "{\"apiUrl\": \"http://127.0.0.1:9\", \"broadcastPort\": " << port << ", \"streamDeck\": 7}";
  std::unique_ptr<Process> proc;
  ASSERT_FALSE(startHeadless(proc, dir.path(), port).empty()) << proc->output();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string stranger = roundTrip(port, "GET /settings HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 10s);
  EXPECT_EQ(stranger.substr(0, 24), "HTTP/1.0 403 Forbidden\r\n") << "no key: " << stranger.substr(0, 200);
  EXPECT_EQ(keptSettingsKey(dir.path()).size(), kSettingsKeyDigits) << "the key, made at the first start";
  const std::string owner = ownerCookie(dir.path());
  const std::string page = roundTrip(port, "GET /settings HTTP/1.1\r\nHost: " + host + "\r\n" + owner + "\r\n", 10s);
  ASSERT_EQ(page.substr(0, 17), "HTTP/1.0 200 OK\r\n") << page.substr(0, 200);
  const auto at = page.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = page.substr(at + 9, 64);
  EXPECT_NE(page.find("\"windows\":true"), std::string::npos);
  const auto versionAt = page.find("\"version\":\"");
  const std::string version = page.substr(versionAt + 11, 32);
  const std::uint16_t moved = freePort();
  const std::string body = R"({"version":")" + version + R"(","values":{"announceDelay":2,"broadcastPort":)" +
                           std::to_string(moved) + "}}";
  const std::string saved =
      roundTrip(port,
                "POST /settings HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nX-Cuewire-Token: " +
                    token + "\r\n" + owner + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body,
                20s);
  EXPECT_NE(saved.find(R"({"ok":true,"now":["announceDelay"],"later":["broadcastPort"])"), std::string::npos) << saved;
  std::ifstream in(dir.path() / "config.json", std::ios::binary);
  std::ostringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), "{\n  \"apiUrl\": \"http://127.0.0.1:9\",\n  \"broadcastPort\": " + std::to_string(moved) +
                            ",\n  \"streamDeck\": 7,\n  \"announceDelay\": 2\n}");
  EXPECT_EQ(roundTrip(moved, "GET /status HTTP/1.0\r\n\r\n", 10s).substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_TRUE(proc->waitForOutput("Settings saved to ", 10s)) << proc->output();
}

// Switches reach the .exe through the wide command line: a config path with non-ASCII
// letters, whatever the ANSI code page.
TEST(WindowsBuild, SwitchesUnderWine) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  TempDir dir;
  std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
  const Process::Options utf8Locale{.terminalInput = false, .environment = {"LC_ALL=C.UTF-8"}};
  {
    Process version({"wine", (dir.path() / "cuewire.exe").string(), "--version"}, dir.path(), utf8Locale);
    EXPECT_EQ(version.waitExit(120s), 0) << version.output();
    EXPECT_NE(version.output().find("Cuewire 0.5.3\n"), std::string::npos) << version.output();
  }
  freshWineServer(); // headless from here
  const auto folder = dir.path() / u8"M\u00FCller \u2603";
  std::filesystem::create_directory(folder);
  const std::uint16_t port = freePort();
  std::ofstream(folder / "named.json") << "{\"apiUrl\": \"http://127.0.0.1:9\", \"broadcastPort\": " << port << "}";
  Process proc({"env", "-u", "DISPLAY", "wine", (dir.path() / "cuewire.exe").string(), "--config",
                std::string(reinterpret_cast<const char*>(u8"M\u00FCller \u2603\\named.json")), "--odd"},
               dir.path(), utf8Locale);
  ASSERT_TRUE(proc.waitForOutput("Broadcast listener active on  0.0.0.0:" + std::to_string(port), 120s))
      << proc.output();
  EXPECT_NE(proc.output().find("] [!] Unknown switch ignored: --odd\n"), std::string::npos) << proc.output();
  EXPECT_EQ(roundTrip(port, "GET /status HTTP/1.0\r\n\r\n", 5s).substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

// The Wine path of a Linux path: drive Z: is the root.
std::string winePath(const std::filesystem::path& linux) {
  std::string path = "Z:" + linux.string();
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Documents moved elsewhere, as OneDrive moves it, for the scope: the shell's own setting.
class RedirectedDocuments {
public:
  explicit RedirectedDocuments(const std::string& windowsPath) { set(windowsPath); }
  ~RedirectedDocuments() { set("%USERPROFILE%\\Documents"); }

private:
  static void set(const std::string& value) {
    TempDir scratch;
    Process reg({"wine", "reg", "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                 "/v", "Personal", "/t", "REG_EXPAND_SZ", "/d", value, "/f"},
                scratch.path());
    EXPECT_EQ(reg.waitExit(60s), 0) << reg.output();
  }
};

// Without a setting, the .exe finds Traktor's collection in the user's Documents (the newest
// of the Traktor versions there, Documents where the shell says it is) and serves the cover of
// an MP3 named in it.
TEST(WindowsBuild, FindsTraktorsCollectionInDocumentsAndServesItsCover) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  const std::filesystem::path& media = kMedia;
  TempDir dir;
  std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
  std::filesystem::create_directories(dir.path() / "Music");
  std::filesystem::copy_file(media / "v23.mp3", dir.path() / "Music" / "odessa.mp3");
  std::string traktorDir = "/:";
  for (const auto& part : dir.path() / "Music") {
    if (part != "/") {
      traktorDir += part.string() + "/:";
    }
  }
  const auto ni = dir.path() / "OneDrive" / "Dokumente" / "Native Instruments";
  std::filesystem::create_directories(ni / "Traktor 3.10.1");
  std::filesystem::create_directories(ni / "Traktor 3.11.0");
  std::ofstream(ni / "Traktor 3.10.1" / "collection.nml") << nmlCollection("");
  std::ofstream(ni / "Traktor 3.11.0" / "collection.nml")
      << nmlCollection(nmlEntry("Caribou", "Odessa", nmlLocation("Z:", traktorDir, "odessa.mp3")));
  std::filesystem::last_write_time(ni / "Traktor 3.10.1" / "collection.nml",
                                   std::filesystem::file_time_type::clock::now() - 1h);
  StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
  StubHttpServer search([](const RecordedRequest&) { return httpAnswer("200 OK", R"({"resultCount":0})"); });
  setEnv("CUEWIRE_ITUNES_URL", search.baseURL());
  setEnv("CUEWIRE_DEEZER_URL", search.baseURL());
  const std::uint16_t port = freePort();
  std::ofstream(dir.path() / "config.json")
      << "{\"apiUrl\": \"" << overlay.baseURL() << "\", \"broadcastPort\": " << port << "}";
  freshWineServer();
  RedirectedDocuments documents(winePath(dir.path() / "OneDrive" / "Dokumente"));
  Process proc({"env", "-u", "DISPLAY", "wine", (dir.path() / "cuewire.exe").string()}, dir.path());
  ASSERT_TRUE(proc.waitForOutput("[+] Traktor collection: 1 tracks \u2014 " +
                                     winePath(ni / "Traktor 3.11.0" / "collection.nml") + "\n",
                                 120s))
      << proc.output();
  const std::string reply = roundTrip(port,
                                      "GET /admin/metadata?song=Caribou+-+Odessa HTTP/1.0\r\n"
                                      "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
                                      20s);
  EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  const std::string front = fileBytes(media / "cover-v23.jpg"); // v23.mp3's own
  const std::string id = sha256Hex(front, 32);
  for (int i = 0; i < 200 && overlay.bodies("/api/track").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(overlay.bodies("/api/track"),
            std::vector<std::string>{"{\"artist\":\"Caribou\",\"title\":\"Odessa\",\"coverUrl\":\"http://127.0.0.1:" +
                                     std::to_string(port) + "/cover/" + id + "\"}"})
      << proc.output();
  EXPECT_TRUE(search.requests().empty());
  const std::string image = roundTrip(port, "GET /cover/" + id + " HTTP/1.0\r\n\r\n", 10s);
  EXPECT_EQ(image, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: public, max-age=31536000, "
                   "immutable\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
                       std::to_string(front.size()) + "\r\n\r\n" + front);
  EXPECT_NE(proc.output().find("] [+] [COVER] From the collection: " + winePath(dir.path() / "Music" / "odessa.mp3")),
            std::string::npos)
      << proc.output();
}

// A download-sized program whose every import is one of the system's known DLLs, so no DLL
// planted beside it (in a Downloads folder) is ever loaded in place of the system's.
TEST(WindowsBuild, ImportsOnlyKnownDllsAndFitsADownload) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  TempDir dir;
  Process dump({"x86_64-w64-mingw32-objdump", "-p", "-t", exe}, dir.path());
  ASSERT_EQ(dump.waitExit(60s), 0) << dump.output();
  std::istringstream lines(dump.output());
  std::vector<std::string> imports;
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("DLL Name: "); at != std::string::npos) {
      imports.push_back(line.substr(at + 10));
    }
  }
  std::sort(imports.begin(), imports.end());
  EXPECT_EQ(imports, (std::vector<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "WS2_32.dll", "msvcrt.dll"}));
  EXPECT_NE(dump.output().find("SYMBOL TABLE:\nno symbols\n"), std::string::npos) << "stripped";
  // The collection's XML parser and TagLib, built in, take it from 2.0 to about 2.9 MiB; the chat,
  // the pages, the overlay designs and the relay to about 4.0 MiB.
  EXPECT_LE(std::filesystem::file_size(exe), 4608U * 1024);
}

// What the desktop tests' helper reads from the built .exe: `what` is "version" or "manifest".
std::string readFromExe(const char* what) {
  TempDir dir;
  Process read({"wine", std::getenv("CUEWIRE_GUI_PROBE"), what, std::getenv("CUEWIRE_WINDOWS_EXE")}, dir.path());
  EXPECT_EQ(read.waitExit(120s), 0) << read.output();
  return read.output();
}

bool haveExeAndProbe() {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  const char* probe = std::getenv("CUEWIRE_GUI_PROBE");
  return exe != nullptr && *exe != '\0' && probe != nullptr && *probe != '\0';
}

TEST(WindowsBuild, VersionResourceNamesTheProgram) {
  CUEWIRE_REQUIRE(haveExeAndProbe(), "CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set");
  EXPECT_EQ(readFromExe("version"), "Translation=0407 1200\n"
                              "CompanyName=Moonfold\n"
                              "ProductName=Cuewire\n"
                              "FileDescription=Cuewire\n"
                              "FileVersion=0.5.3\n"
                              "ProductVersion=0.5.3\n"
                              "OriginalFilename=cuewire.exe\n");
}

TEST(WindowsBuild, TheManifestAsWindowsReadsIt) {
  CUEWIRE_REQUIRE(haveExeAndProbe(), "CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set");
  const std::string manifest = readFromExe("manifest");
  for (const char* want : {
           R"(<assemblyIdentity type="win32" name="Moonfold.Cuewire" version="0.5.3.0" processorArchitecture="amd64"/>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
           R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)",
           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, System</dpiAwareness>)",
           R"(<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
       }) {
    EXPECT_NE(manifest.find(want), std::string::npos) << want << "\n" << manifest;
  }
}

} // namespace
} // namespace cuewire::test
