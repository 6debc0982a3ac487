// The .exe's chat connection: WinHTTP's WebSocket against a stand-in on loopback that speaks
// the protocol by hand (handshake, masked client frames, text split over frames, a close).
#ifdef _WIN32
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/line_connection.hpp"
#include "support/gate.hpp"
#include "support/loopback.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <mutex>
#include <thread>
#include <vector>

namespace cuewire::platform {
namespace {

using namespace std::chrono_literals;

// Sec-WebSocket-Accept: base64 of the SHA-1 of the key and the protocol's constant.
std::string acceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // SHA-1 gives 20 bytes; the base64 is made from these raw bytes, not from their hex form.
  unsigned char digest[20] = {};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0) {
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
      // The cast is needed because the API takes a non-const pointer, though it only reads the
      // input.
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), static_cast<ULONG>(text.size()), 0);
      BCryptFinishHash(hash, digest, sizeof digest, 0);
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  return text::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Fills `into` up to a total of n bytes, counting what it already holds. A read asks for no more
// than is still missing, so the start of the next frame stays in the socket. On false, `into`
// keeps whatever did arrive.
bool readExactly(net::TcpConn& c, std::string& into, std::size_t n) {
  char buf[4096];
  while (into.size() < n) {
    auto got = c.read(std::span<char>(buf, std::min(sizeof buf, n - into.size())));
    if (!got || *got == 0) {
      return false;
    }
    into.append(buf, *got);
  }
  return true;
}

// One frame from the client (always masked): its payload, nothing at the end.
std::optional<std::string> clientFrame(net::TcpConn& c) {
  std::string head;
  if (!readExactly(c, head, 2)) {
    return std::nullopt;
  }
  // The top bit of the second byte is the mask flag and the low seven are the length. "NICK
  // moonbot\r\n" has 14 bytes, so the byte is 0x8e and gives 14.
  std::size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
  std::string ext;
  // 126 is no length but a sign that the real one follows in two bytes, high byte first: 0x01 0x2c
  // is 300.
  if (len == 126 && readExactly(c, ext, 2)) {
    len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  }
  std::string mask;
  std::string payload;
  // The mask stands before the payload on the wire, so the order of these two reads matters.
  if (!readExactly(c, mask, 4) || !readExactly(c, payload, len)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // XOR with the four mask bytes in turn undoes the masking; payload byte 5 uses mask byte 1.
    payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return payload;
}

// Builds an unmasked frame, as a server must send it. `first` holds the final-frame bit 0x80 and
// the opcode: 0x81 is a whole text message, 0x01 a text's first part, 0x80 its last part and 0x88
// a close. The payload must stay at 125 bytes or less, since 126 and 127 in the length byte
// announce a longer length field.
std::string serverFrame(unsigned char first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  f += static_cast<char>(payload.size()); // short payloads only
  f += payload;
  return f;
}

// The handshake as a server answers it; `status` other than 101 refuses it.
bool handshake(net::TcpConn& c, int status = 101) {
  std::string head;
  char buf[1024];
  // Reading in chunks cannot swallow a frame: the client has to wait for the 101 before it sends
  // any.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = c.read(buf);
    if (!n || *n == 0) {
      return false;
    }
    head.append(buf, *n);
  }
  const auto at = head.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) {
    return false;
  }
  // 19 is the length of "Sec-WebSocket-Key: "; the key runs from there to the end of its line.
  const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  if (status != 101) {
    return c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").has_value();
  }
  return c.writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n\r\n")
      .has_value();
}

TEST(WebSocketLines, LinesBothWaysSeveralInAMessageOneOverTwoFramesAndTheClose) {
  std::mutex mu;
  std::vector<std::string> received;
  test::LoopbackServer server([&](net::TcpConn c) {
    c.setReadDeadline(net::Clock::now() + 10s);
    if (!handshake(c)) {
      return;
    }
    auto first = clientFrame(c);
    {
      std::lock_guard lock(mu);
      received.push_back(first.value_or("(none)"));
    }
    static_cast<void>(c.writeAll(serverFrame(0x81, "PING :tmi.twitch.tv\r\n:tmi.twitch.tv 001 moonbot :Welcome\r\n")));
    // The line is cut in the middle of a word, so the client must join both frames before it looks
    // for the line's end.
    static_cast<void>(c.writeAll(serverFrame(0x01, "PRIVMSG #moonfold :hel") + serverFrame(0x80, "lo\r\n")));
    auto second = clientFrame(c);
    {
      std::lock_guard lock(mu);
      received.push_back(second.value_or("(none)"));
    }
    // The close frame's payload is the status code, high byte first: 0x03e8 is 1000, a normal
    // closure.
    static_cast<void>(c.writeAll(serverFrame(0x88, std::string("\x03\xe8", 2))));
    std::string rest;
    // Keeps the TCP connection open after the close frame, so that the client sees the frame
    // first; the read deadline bounds the wait.
    readExactly(c, rest, 1 << 20); // until the client lets go
  });
  auto line = connectWebSocketLines("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 5s, 8704);
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE((*line)->send("NICK moonbot", 2s));
  for (const std::string expected : {"PING :tmi.twitch.tv", ":tmi.twitch.tv 001 moonbot :Welcome", "PRIVMSG #moonfold :hello"}) {
    auto got = (*line)->readLine(5s);
    // Two checks: the read did not fail, and it did bring a line.
    ASSERT_TRUE(got && *got) << expected;
    EXPECT_EQ(**got, expected);
  }
  ASSERT_TRUE((*line)->send("PONG :tmi.twitch.tv", 2s));
  auto end = (*line)->readLine(5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "the server closed the connection");
  line->reset();
  std::lock_guard lock(mu);
  // Both entries are in by now, because the server records the second before it sends the close
  // that the client has read. The line ends show that send() adds "\r\n" itself.
  EXPECT_EQ(received, (std::vector<std::string>{"NICK moonbot\r\n", "PONG :tmi.twitch.tv\r\n"}));
}

// A server that sends faster than the chat reads: at most kMaxQueuedLines wait, the oldest
// dropped and counted; what is read then is the newest.
TEST(WebSocketLines, TheQueueOfLinesIsBoundedTheOldestDropped) {
  // 88 more than the queue holds, so exactly L1000 to L1087 must go and L1088 is the oldest left,
  // whatever the queue's size.
  constexpr int kSent = static_cast<int>(kMaxQueuedLines) + 88;
  test::Gate done;
  test::LoopbackServer server([&](net::TcpConn c) {
    c.setReadDeadline(net::Clock::now() + 10s);
    if (!handshake(c)) {
      return;
    }
    for (int i = 0; i < kSent; ++i) {
      static_cast<void>(c.writeAll(serverFrame(0x81, "L" + std::to_string(1000 + i) + "\r\n")));
    }
    // Holds the connection open while the client counts and reads.
    done.wait(20s);
  });
  auto line = connectWebSocketLines("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 5s, 8704);
  ASSERT_TRUE(line) << line.error();
  // Waits up to 5 s for the drops before the first read; reading earlier would make room in the
  // queue and lower the count.
  for (int i = 0; i < 500 && (*line)->droppedLines() < 88; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*line)->droppedLines(), 88U);
  auto first = (*line)->readLine(1s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "L1088") << "the oldest went";
  done.open();
  line->reset();
}

// A server that stops reading: a send that cannot go out within its limit fails with the limit
// named, and so does the connection from then on.
TEST(WebSocketLines, ASendThatOutlivesItsLimitEndsTheConnection) {
  test::Gate done;
  test::LoopbackServer server([&](net::TcpConn c) {
    c.setReadDeadline(net::Clock::now() + 10s);
    if (handshake(c)) {
      done.wait(60s); // reads nothing more
    }
  });
  auto line = connectWebSocketLines("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 5s, 8704);
  ASSERT_TRUE(line) << line.error();
  const std::string big(1 << 20, 'x');
  // Starts out as a success, so the loop below is entered.
  std::expected<void, std::string> sent;
  int sends = 0;
  // The first sends may succeed while buffers on the way still take data; the loop stops at the
  // first that fails.
  for (; sends < 200 && sent; ++sends) {
    sent = (*line)->send(big, 500ms);
  }
  ASSERT_FALSE(sent) << "200 MiB went to a server that reads nothing";
  EXPECT_EQ(sent.error(), "a send took longer than 500 ms");
  // The server sent no lines, and the read reports the send's error instead of a time-out of its
  // own.
  auto after = (*line)->readLine(1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "a send took longer than 500 ms");
  // Lets the server's handler return now instead of after its 60 s.
  done.open();
  line->reset();
}

TEST(WebSocketLines, AServerThatDoesNotSwitchOrIsNotThereIsNamed) {
  test::LoopbackServer server([&](net::TcpConn c) {
    c.setReadDeadline(net::Clock::now() + 5s);
    // A complete, valid HTTP answer without the upgrade, so the error can name the status that
    // came instead of 101.
    handshake(c, 200);
  });
  auto refused = connectWebSocketLines("ws://127.0.0.1:" + std::to_string(server.port()) + "/", 5s, 8704);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the server did not switch to a WebSocket (HTTP 200)");
  EXPECT_FALSE(connectWebSocketLines("irc://127.0.0.1:1", 1s, 8704));
}

} // namespace
} // namespace cuewire::platform
#endif
