// The cover search checks certificates: against an HTTPS stand-in on loopback, a certificate
// that no trusted authority signed costs the track its cover; the test's own authority,
// trusted through CUEWIRE_TEST_CA_FILE, makes it pass. (The .exe's side: wine_tls_test.cpp.)
#include <gtest/gtest.h>

#include "e2e/https_search.hpp"
#include "e2e/running.hpp"

namespace cuewire::test {
namespace {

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

} // namespace
} // namespace cuewire::test
