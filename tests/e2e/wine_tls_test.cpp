// The .exe under Wine refuses a search service whose certificate no trusted authority signed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/https_search.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

TEST(WindowsCertificateChecks, TheWindowsBuildRefusesCertificatesNoTrustedAuthoritySigned) {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  CUEWIRE_REQUIRE(exe != nullptr && *exe != '\0', "CUEWIRE_WINDOWS_EXE is not set");
  Certificates certs;
  freshWineServer(); // headless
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
