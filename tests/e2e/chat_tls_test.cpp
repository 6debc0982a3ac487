// The chat's TLS socket against a stand-in of Twitch's chat server on loopback: lines both
// ways, the certificate checked for the name, a dropped connection seen as one.
#include <gtest/gtest.h>

#include "e2e/https_search.hpp"
#include "e2e/twitch_stubs.hpp"
#include "platform/line_connection.hpp"
#include "support/loopback.hpp"

#include <thread>

namespace cuewire::test {
namespace {

TEST(ChatTls, LinesBothWaysOverACertificateOfATrustedAuthority) {
  Certificates certs;
  IrcStub server(certs.signedCert, certs.signedKey, certs.dir.path());
  setEnv("CUEWIRE_TEST_CA_FILE", certs.ca.string());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto line = platform::connectTlsLines(host, server.port, 5s, 8704);
    ASSERT_TRUE(line) << line.error();
    ASSERT_TRUE((*line)->send("NICK moonbot", 2s));
    EXPECT_TRUE(server.saw("< NICK moonbot")) << server.output();
    const auto nothing = (*line)->readLine(50ms);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, std::nullopt);
    server.command("send :tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
    server.command("send PING :tmi.twitch.tv");
    auto got = (*line)->readLine(5s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, ":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
    got = (*line)->readLine(5s);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "PING :tmi.twitch.tv");
    ASSERT_TRUE((*line)->send("PONG :tmi.twitch.tv", 2s));
    EXPECT_TRUE(server.saw("< PONG :tmi.twitch.tv"));
    server.command("drop");
    got = (*line)->readLine(5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the server closed the connection");
    EXPECT_FALSE((*line)->send("PING :x", 1s));
  }
  setEnv("CUEWIRE_TEST_CA_FILE", "");
}

TEST(ChatTls, ACertificateNoTrustedAuthoritySignedIsRefusedBeforeAnyLine) {
  Certificates certs;
  struct Case {
    std::string name;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path trusted;
  };
  const std::vector<Case> cases{
      {"self-signed", certs.selfCert, certs.selfKey, certs.ca},
      {"signed by an authority nobody trusts", certs.signedCert, certs.signedKey, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IrcStub server(c.cert, c.key, certs.dir.path());
    setEnv("CUEWIRE_TEST_CA_FILE", c.trusted.string());
    auto line = platform::connectTlsLines("127.0.0.1", server.port, 5s, 8704);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), "the server's certificate was refused (not one a trusted authority signed for this name)");
    EXPECT_TRUE(server.saw("handshake failed")) << server.output();
    EXPECT_EQ(server.output().find("< "), std::string::npos);
  }
  // The right authority, the wrong name: the certificate is for 127.0.0.1 and localhost, the
  // server listens at 127.0.0.2, and the handshake reaches it and fails there.
  IrcStub server(certs.signedCert, certs.signedKey, certs.dir.path(), false, "127.0.0.2");
  setEnv("CUEWIRE_TEST_CA_FILE", certs.ca.string());
  auto line = platform::connectTlsLines("127.0.0.2", server.port, 5s, 8704);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "the server's certificate was refused (not one a trusted authority signed for this name)");
  EXPECT_TRUE(server.saw("handshake failed")) << server.output();
  EXPECT_EQ(server.output().find("connected"), std::string::npos) << server.output();
  setEnv("CUEWIRE_TEST_CA_FILE", "");
}

// A server that sends a line that never ends: past the longest line the connection ends with
// the limit named, its buffer never growing with the server's bytes.
TEST(ChatTls, ALineThatNeverEndsEndsTheConnection) {
  Certificates certs;
  IrcStub server(certs.signedCert, certs.signedKey, certs.dir.path());
  struct Trusted { // the test authority, for this test only, whichever way it ends
    explicit Trusted(const std::filesystem::path& ca) { setEnv("CUEWIRE_TEST_CA_FILE", ca.string()); }
    ~Trusted() { setEnv("CUEWIRE_TEST_CA_FILE", ""); }
  } trusted(certs.ca);
  auto line = platform::connectTlsLines("127.0.0.1", server.port, 5s, 8704);
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE(server.saw("connected 1")) << server.output();
  server.command("raw 100000");
  auto got = (*line)->readLine(5s);
  ASSERT_FALSE(got) << (got && *got ? **got : std::string("(nothing)"));
  EXPECT_EQ(got.error(), "a line longer than 8704 bytes");
}

TEST(ChatTls, NoServerAndASilentOneEndWithinTheLimit) {
  const auto port = freePort();
  auto refused = platform::connectTlsLines("127.0.0.1", port, 2s, 8704);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused");

  // A listener that never answers the handshake.
  LoopbackServer silent([](net::TcpConn) { std::this_thread::sleep_for(1s); });
  const auto started = std::chrono::steady_clock::now();
  auto line = platform::connectTlsLines("127.0.0.1", silent.port(), 300ms, 8704);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "no TLS connection within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

} // namespace
} // namespace cuewire::test
