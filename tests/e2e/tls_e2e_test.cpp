// The cover search checks certificates: against an HTTPS stand-in on loopback, a certificate
// that no trusted authority signed costs the track its cover, on Linux and in the .exe under
// Wine; the test's own authority, trusted through CUEWIRE_TEST_CA_FILE, makes it pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

void run(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  Process p(argv, dir);
  ASSERT_EQ(p.waitExit(30s), 0) << argv[0] << ": " << p.output();
}

// A certificate authority, a server certificate it signed, and a self-signed one; all for
// 127.0.0.1.
struct Certificates {
  TempDir dir;
  std::filesystem::path ca = dir.path() / "ca.pem";
  std::filesystem::path signedCert = dir.path() / "server.pem";
  std::filesystem::path signedKey = dir.path() / "server.key";
  std::filesystem::path selfCert = dir.path() / "self.pem";
  std::filesystem::path selfKey = dir.path() / "self.key";

  Certificates() {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto req = [&](std::vector<std::string> rest) {
      std::vector<std::string> argv = {"openssl", "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), rest.begin(), rest.end());
      run(argv, dir.path());
    };
    req({"-x509", "-days", "2", "-subj", "/CN=Cuewire Test CA", "-keyout", "ca.key", "-out", "ca.pem", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    req({"-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr"});
    std::ofstream(dir.path() / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                "basicConstraints=CA:FALSE\n"
                                                "extendedKeyUsage=serverAuth\n";
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", "server.ext", "-out", "server.pem"},
        dir.path());
    req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", "self.key", "-out", "self.pem", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  }
};

// Both search services point at one HTTPS stand-in that answers with an iTunes result.
class HttpsSearch {
public:
  HttpsSearch(const std::filesystem::path& cert, const std::filesystem::path& key, const std::filesystem::path& dir)
      : proc_({"python3", HTTPS_STUB, cert.string(), key.string(),
               R"({"resultCount":1,"results":[{"artworkUrl100":"https://img/100x100bb.jpg"}]})"},
              dir) {
    EXPECT_TRUE(proc_.waitForOutput("\n", 10s)) << proc_.output();
    const std::string out = proc_.output();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
    setEnv("CUEWIRE_ITUNES_URL", "https://127.0.0.1:" + std::to_string(port_));
    setEnv("CUEWIRE_DEEZER_URL", "https://127.0.0.1:" + std::to_string(port_));
  }
  ~HttpsSearch() {
    setEnv("CUEWIRE_ITUNES_URL", "http://127.0.0.1:9");
    setEnv("CUEWIRE_DEEZER_URL", "http://127.0.0.1:9");
    setEnv("CUEWIRE_TEST_CA_FILE", "");
  }
  std::size_t answered() const {
    const std::string out = proc_.output();
    std::size_t n = 0;
    for (auto at = out.find("answered "); at != std::string::npos; at = out.find("answered ", at + 1)) {
      ++n;
    }
    return n;
  }

private:
  Process proc_;
  std::uint16_t port_ = 0;
};

// Sends an admin update to `port` and returns the post the overlay received.
std::string publishedAfterUpdate(std::uint16_t port, const StubHttpServer& overlay, const Process& app) {
  const std::string answer = roundTrip(port, "GET /admin/metadata?song=Bonobo+-+Kerala HTTP/1.0\r\n"
                                             "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
                                       20s);
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n") << app.output();
  const auto end = std::chrono::steady_clock::now() + 15s;
  std::vector<std::string> posts;
  while (posts.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    posts = overlay.bodies("/api/track");
  }
  EXPECT_EQ(posts.size(), 1U) << app.output();
  return posts.empty() ? std::string() : posts[0];
}

constexpr std::string_view kWithCover = R"({"artist":"Bonobo","title":"Kerala","coverUrl":"https://img/600x600bb.jpg"})";
constexpr std::string_view kWithoutCover = R"({"artist":"Bonobo","title":"Kerala"})";

TEST(CertificateChecks, TheSearchTrustsOnlyCertificatesATrustedAuthoritySigned) {
  Certificates certs;
  struct Case {
    std::string name;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path trusted; // CUEWIRE_TEST_CA_FILE; empty: the system's authorities
    std::string_view post;
  };
  const std::vector<Case> cases = {
      {"self-signed", certs.selfCert, certs.selfKey, {}, kWithoutCover},
      {"signed by an authority nobody trusts", certs.signedCert, certs.signedKey, {}, kWithoutCover},
      {"self-signed, another authority trusted", certs.selfCert, certs.selfKey, certs.ca, kWithoutCover},
      {"signed by the trusted test authority", certs.signedCert, certs.signedKey, certs.ca, kWithCover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsSearch search(c.cert, c.key, certs.dir.path());
    setEnv("CUEWIRE_TEST_CA_FILE", c.trusted.string());
    StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
    Running app({}, "\"apiUrl\": \"" + overlay.baseURL() + "\"");
    EXPECT_EQ(publishedAfterUpdate(app.port, overlay, *app.proc), c.post);
    EXPECT_EQ(search.answered(), c.post == kWithCover ? 1U : 0U) << "no request is sent over a refused handshake";
  }
}

TEST(CertificateChecks, TheWindowsBuildRefusesCertificatesNoTrustedAuthoritySigned) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  Certificates certs;
  for (const bool selfSigned : {true, false}) {
    SCOPED_TRACE(selfSigned ? "self-signed" : "signed by an authority nobody trusts");
    HttpsSearch search(selfSigned ? certs.selfCert : certs.signedCert, selfSigned ? certs.selfKey : certs.signedKey,
                       certs.dir.path());
    StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
    TempDir dir;
    std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
    const std::uint16_t port = freePort();
    std::ofstream(dir.path() / "config.json")
        << "{\"apiUrl\": \"" << overlay.baseURL() << "\", \"broadcastPort\": " << port << "}";
    // Wine's own warnings say why its WinHTTP refused: the certificate, not a want of TLS.
    Process app({"env", "-u", "DISPLAY", "wine", (dir.path() / "cuewire.exe").string(), "-d"}, dir.path(),
                {.terminalInput = false, .environment = {"WINEDEBUG=warn+winhttp"}});
    ASSERT_TRUE(app.waitForOutput("Waiting for Traktor to connect...", 120s)) << app.output();
    EXPECT_EQ(publishedAfterUpdate(port, overlay, app), kWithoutCover);
    EXPECT_EQ(search.answered(), 0U);
    EXPECT_NE(app.output().find("[COVER] iTunes request error: WinHttpSendRequest failed"), std::string::npos)
        << app.output();
    EXPECT_NE(app.output().find("cert verify failed: 12045"), std::string::npos) // ERROR_WINHTTP_SECURE_INVALID_CA
        << app.output();
  }
}

} // namespace
} // namespace cuewire::test
