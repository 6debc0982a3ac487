// An HTTPS stand-in for the cover search services on loopback, with certificates made for the
// test: a certificate authority, a server certificate it signed, and a self-signed one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire::test {

using namespace std::chrono_literals;

inline void run(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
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
  // Signed by the same authority for another name only (other.example): refused for 127.0.0.1
  // and localhost.
  std::filesystem::path otherCert = dir.path() / "other.pem";
  std::filesystem::path otherKey = dir.path() / "other.key";

  Certificates() {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto req = [&](std::vector<std::string> rest) {
      std::vector<std::string> argv = {"openssl", "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), rest.begin(), rest.end());
      run(argv, dir.path());
    };
    // A name of its own for each authority: one a test before left among Windows' trusted
    // roots (Wine keeps the registry lazily) never stands in for this one in a chain. It signs
    // with RSA: Wine 8's crypt32 refuses a sound ECDSA signature whose r or s is shorter than 32
    // bytes (one signature in 128), which would fail the .exe's tests by chance.
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-x509", "-days", "2", "-subj",
         "/CN=Cuewire Test CA " + dir.path().filename().string(), "-keyout", "ca.key", "-out", "ca.pem", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        dir.path());
    // NAME.pem and NAME.key: a server certificate of the authority for `names`.
    const auto signedFor = [&](const std::string& name, const std::string& cn, const std::string& names) {
      req({"-subj", "/CN=" + cn, "-keyout", name + ".key", "-out", name + ".csr"});
      std::ofstream(dir.path() / (name + ".ext")) << "subjectAltName=" << names << "\n"
                                                  << "basicConstraints=CA:FALSE\n"
                                                  << "extendedKeyUsage=serverAuth\n";
      run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
           "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
          dir.path());
    };
    signedFor("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
    req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", "self.key", "-out", "self.pem", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    signedFor("other", "other.example", "DNS:other.example");
  }
};

// Both search services point at one HTTPS stand-in that answers with an iTunes result; the
// program is told to reach it as `host` (127.0.0.1 or localhost: both names are in the
// certificates).
class HttpsSearch {
public:
  HttpsSearch(const std::filesystem::path& cert, const std::filesystem::path& key, const std::filesystem::path& dir,
              const std::string& host = "127.0.0.1")
      : proc_({"python3", HTTPS_STUB, cert.string(), key.string(),
               R"({"resultCount":1,"results":[{"artworkUrl100":"https://img/100x100bb.jpg"}]})"},
              dir) {
    EXPECT_TRUE(proc_.waitForOutput("\n", 10s)) << proc_.output();
    const std::string out = proc_.output();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
    setEnv("CUEWIRE_ITUNES_URL", "https://" + host + ":" + std::to_string(port_));
    setEnv("CUEWIRE_DEEZER_URL", "https://" + host + ":" + std::to_string(port_));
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
inline std::string publishedAfterUpdate(std::uint16_t port, const StubHttpServer& overlay, const Process& app) {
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

inline constexpr std::string_view kWithCover = R"({"artist":"Bonobo","title":"Kerala","coverUrl":"https://img/600x600bb.jpg"})";
inline constexpr std::string_view kWithoutCover = R"({"artist":"Bonobo","title":"Kerala"})";

} // namespace cuewire::test
