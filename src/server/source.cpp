/*
 * Serves one source connection from its answer to the end of its stream, and builds the 401 for a
 * refused one. handleSourceStream writes the answer, counts the source, then stacks readers over
 * the connection: a chunk decoder where needed, a tap for the relays and the recording, and a
 * format reader on top whose reads drive the rest. Titles found on the way go to the track
 * handling and the feed. The count and the connected flag are shared state under one mutex, and a
 * session object undoes them on whichever return is taken.
 */
#include "server/source.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "publish/track.hpp"
#include "publish/tracklist.hpp"
#include "relay/recording.hpp"
#include "relay/relays.hpp"
#include "server/admin.hpp"
#include "stream/chunked_reader.hpp"
#include "stream/icy_reader.hpp"
#include "stream/ogg_reader.hpp"

namespace cuewire {
namespace {

// Fills 16 rows of hexDump.
constexpr std::size_t kPeekBytes = 256;
// The log texts in showFirstBytes spell this value out as 5 seconds, so change them together.
constexpr std::chrono::seconds kPeekDeadline{5};

// The disconnect step, on every way out of the handler. Only a source that was answered
// and counted is uncounted, so a refused one cannot hide a live one.
void logSourceEnded(std::chrono::steady_clock::time_point start, bool counted) {
  // Kept as a double so that the next line can round instead of cut: 1999.6 ms becomes 2000.
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  const auto ms = std::chrono::milliseconds(std::llround(elapsed.count())); // halves away from zero
  {
    std::lock_guard lock(state.mu);
    if (counted) {
      --state.sourcesStreaming;
    }
    // Derived from the count, not simply cleared: when one of two overlapping sources ends, the
    // count falls to 1 and the flag stays true.
    state.traktorConnected = state.sourcesStreaming > 0;
  }
  logWarn("Traktor broadcast disconnected  (duration: " + text::formatDuration(ms) + ")");
  printLine("");
}

// Ties one source's bookkeeping to a scope. Copying is deleted because a second destructor would
// uncount the same source again.
class SourceSession {
public:
  SourceSession() : start_(std::chrono::steady_clock::now()) {}
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;
  ~SourceSession() {
    // False when the answer could not be written: the broadcasts never heard of this source, so
    // they are not told of its end.
    if (counted_) {
      broadcasts().sourceDisconnected();
    }
    logSourceEnded(start_, counted_);
  }
  // The moment it began streaming.
  Moment markStreaming() {
    {
      std::lock_guard lock(state.mu);
      // Call this at most once per session: the destructor lowers the count by one only.
      ++state.sourcesStreaming;
      state.traktorConnected = true;
      counted_ = true;
    }
    // One moment serves both the broadcasts and the caller, which names the recording after it.
    const Moment at = Moment::now();
    broadcasts().sourceConnected(at);
    return at;
  }

private:
  std::chrono::steady_clock::time_point start_;
  bool counted_ = false;
};

// The answer as it reads: each CR LF shown as the four characters \r\n and a line break.
std::string readable(std::string_view answer) {
  std::string out = "  ";
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // At the last character substr yields just one, so this cannot match or run past the end; a
    // lone CR or LF is copied as it is.
    if (answer.substr(i, 2) == "\r\n") {
      out += "\\r\\n\n  ";
      ++i;
    } else {
      out.push_back(answer[i]);
    }
  }
  return out;
}

// Peeks rather than reads, because the format reader starts on the same br afterwards and needs
// these bytes.
void showFirstBytes(net::TcpConn& conn, io::BufferedReader& br, bool expectContinue) {
  conn.setReadDeadline(net::Clock::now() + kPeekDeadline);
  const auto peeked = br.peek(kPeekBytes);
  const std::string bytes(peeked.bytes);
  // The deadline is a fixed point in time; left in place it would also apply to the stream reads
  // that follow.
  conn.clearReadDeadline();
  logRaw(boxRule(15) + " STREAM BODY (first bytes, 5s timeout) " + boxRule(8));
  if (!bytes.empty()) {
    logRaw("  Received " + std::to_string(bytes.size()) + " bytes:");
    logRaw(hexDump(bytes));
  } else {
    logRaw("  NO DATA RECEIVED within 5 seconds");
    if (peeked.error) {
      logRaw("  Peek error: " + peeked.error->message);
    }
    logRaw("  \u2192 Traktor is NOT sending the stream body.");
    logRaw(expectContinue ? "  \u2192 Possible cause: Traktor waits for 100-continue but received wrong format."
                          : "  \u2192 Possible cause: Traktor rejected our response and closed the connection.");
  }
  logRaw(boxRule(62));
  printLine("");
}

// Reads `r` to its end; the error it ended with, if any.
std::optional<io::Error> drain(io::Reader& r) {
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      // End of stream is the normal way out and gives nothing; other errors go back to the caller.
      return n.error().kind == io::ErrorKind::eof ? std::nullopt : std::optional(std::move(n.error()));
    }
  }
}

// Every byte read is handed on to the relays and the recording as it comes.
class TapReader final : public io::Reader {
public:
  // Holds references only, so the inner reader and the feed must outlive it.
  TapReader(io::Reader& inner, relay::Relays::Feed& feed) : inner_(inner), feed_(feed) {}
  std::expected<std::size_t, io::Error> read(std::span<char> buf) override {
    auto n = inner_.read(buf);
    // Failed and empty reads feed nothing, and the result is passed up unchanged.
    if (n && *n > 0) {
      feed_.bytes(std::string_view(buf.data(), *n));
    }
    return n;
  }

private:
  io::Reader& inner_;
  relay::Relays::Feed& feed_;
};

relay::SourceInfo sourceInfo(const Headers& headers, std::string_view contentType, std::int64_t metaInt) {
  relay::SourceInfo info;
  info.contentType = std::string(headerValue(headers, "content-type"));
  info.format = relay::formatOf(contentType);
  info.icyMetaInt = metaInt;
  for (const std::string_view name : relay::kIceHeaders) {
    // Shoutcast-style sources name them icy-*.
    std::string_view value = headerValue(headers, name);
    // Swaps the first four characters, so ice-name is looked up again as icy-name. The name as
    // listed wins when both are present.
    if (value.empty()) {
      value = headerValue(headers, "icy-" + std::string(name.substr(4)));
    }
    if (!value.empty()) {
      info.iceHeaders.emplace_back(std::string(name), std::string(value));
    }
  }
  return info;
}

// The set's file in the tracklist folder, named by the moment it began as the tracklist is;
// a second set begun in the same second gets "-2", "-3" ….
std::unique_ptr<relay::Recording> startRecording(Moment at, relay::StreamFormat format) {
  const std::filesystem::path folder = tracklistFolder(*cfg.get());
  const std::string stem = setFileStem(at.wall);
  const std::string_view ext = relay::recordingExtension(format);
  std::filesystem::path file = folder / (stem + std::string(ext));
  std::error_code ec;
  // With the plain name and "-2" taken, the result is "-3". An error from exists counts as not
  // existing and ends the search instead of throwing.
  for (int n = 2; std::filesystem::exists(file, ec) && n < 100; ++n) {
    file = folder / (stem + "-" + std::to_string(n) + std::string(ext));
  }
  auto recording = relay::Recording::start(file);
  if (recording) {
    // Announced only if the recording started; with no broadcast running, the set's own start
    // stands in for the broadcast's.
    recordingStarted({file, at, broadcasts().running().value_or(at)});
  }
  return recording;
}

} // namespace

std::string hexDump(std::string_view data) {
  if (data.empty()) {
    return "  (empty)";
  }
  std::string out;
  char cell[24];
  for (std::size_t row = 0; row < data.size(); row += 16) {
    std::snprintf(cell, sizeof cell, "%04lx", static_cast<unsigned long>(row));
    out += "  ";
    out += cell;
    out += "  ";
    const std::size_t n = std::min<std::size_t>(16, data.size() - row);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        // Without the unsigned cast a byte such as 0xff could be sign-extended and print as
        // ffffffff.
        std::snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(data[row + i]));
        out += cell;
      } else {
        // Fills a short last row so the text column stays aligned: 20 bytes leave 4 in the second
        // row and 12 of these blanks.
        out += "   ";
      }
      if (i == 7) {
        out += ' ';
      }
    }
    out += " |";
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(data[row + i]);
      out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
    }
    out += "|\n";
  }
  return out;
}

std::int64_t parseMetaInt(std::string_view value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  const std::size_t digitsStart = i;
  std::uint64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(value[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. For d = 5 the
    // largest n that passes is 1844674407370955161.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return 0;
    }
    n = n * 10 + d;
  }
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (i == digitsStart || n > limit) {
    return 0;
  }
  // Negated while unsigned, where wrapping is defined; negating after the cast would overflow for
  // the smallest value.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

Dispatch refuseSource(std::string_view method, AuthFailure failure) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view answer = method == "SOURCE" ? kUnauthorizedNoChallenge : kUnauthorizedWithChallenge;
  if (failure == AuthFailure::logged) {
    logAuthFailure(answer);
  }
  // The callback captures start by value because it runs after this function has returned.
  return Dispatch::reply(std::string(answer), [start] { logSourceEnded(start, false); });
}

void handleSourceStream(net::TcpConn& conn, io::BufferedReader& br, const Headers& headers, std::string_view method,
                        std::string_view httpVersion) {
  SourceSession session;
  const std::string_view expect = headerValue(headers, "expect");
  const bool expectContinue = text::toLower(expect).find("100") != std::string::npos;
  // The interim 100 goes only to a non-SOURCE request that is HTTP/1.1 and expects it. A PUT
  // meeting all three gets both answers in one write; a SOURCE gets the plain 200 even with an
  // Expect header.
  const std::string_view response = (method != "SOURCE" && expectContinue && httpVersion.find("1.1") != std::string_view::npos)
                                        ? kSourceContinueOk
                                        : kSourceOk;
  if (debugOn) {
    logRaw(boxRule(24) + " RESPONSE SENT " + boxRule(22));
    logRaw(readable(response));
    logRaw(boxRule(62));
  }
  if (auto sent = conn.writeAll(response); !sent) {
    logWarn("Failed to send response: " + sent.error().message);
    return;
  }
  // Only after the answer is written, so a failed write returns above with the source uncounted.
  const Moment connectedAt = session.markStreaming();

  const std::string ct = text::toLower(headerValue(headers, "content-type"));
  const std::string_view metaIntText = headerValue(headers, "icy-metaint");
  const std::int64_t metaInt = metaIntText.empty() ? 0 : parseMetaInt(metaIntText);
  const std::string_view transferEncoding = headerValue(headers, "transfer-encoding");

  logOK("Traktor broadcast CONNECTED");
  logInfo("  Method        : " + std::string(method) + " " + std::string(httpVersion));
  if (const auto name = headerValue(headers, "ice-name"); !name.empty()) {
    logInfo("  Stream name   : " + std::string(name));
  }
  logInfo("  Content-Type  : " + ct);
  if (metaInt > 0) {
    logInfo("  ICY-MetaInt   : " + std::to_string(metaInt) + " bytes");
  }
  if (!transferEncoding.empty()) {
    logInfo("  Transfer-Enc  : " + std::string(transferEncoding));
  }
  if (expectContinue) {
    logInfo("  Expect        : " + std::string(expect));
  }
  printLine("");

  if (debugOn) {
    showFirstBytes(conn, br, expectContinue);
  }

  // The relays and the recording take the stream as it is read; they end with it (the
  // recording first: its cue sheet is written from the broadcast's list).
  const relay::SourceInfo info = sourceInfo(headers, ct, metaInt);
  // Declared after session, so the feed is destroyed before the broadcasts hear that the source
  // has gone.
  const std::unique_ptr<relay::Relays::Feed> feed = relay::relays().sourceStarted(info);
  if (cfg->RecordSets) {
    feed->record(startRecording(connectedAt, info.format));
  }
  // Captures feed by reference, so it must not be kept beyond this call.
  const TrackReport report = [&feed](std::string_view artist, std::string_view title, std::string_view source) {
    onTrackDetected(artist, title, source);
    feed->track(artist, title); // reaches a station only where the stream itself carries no titles
  };
  std::optional<ChunkedReader> chunked;
  if (text::toLower(transferEncoding).find("chunked") != std::string::npos) {
    logInfo("  [Chunked encoding detected \u2014 decoding]");
    chunked.emplace(br);
  }
  // The tap sits above the chunk decoder, so relays and recording receive the stream without its
  // chunk framing.
  TapReader streamReader(chunked ? static_cast<io::Reader&>(*chunked) : br, *feed);
  // A positive interval takes precedence over the content type; zero, negative or unreadable ones
  // fall through to the ogg check.
  if (metaInt >= 1) {
    readICYStream(streamReader, metaInt, report);
  } else if (ct.find("ogg") != std::string::npos) {
    readOggStream(streamReader, report);
  } else {
    logWarn("Unknown stream format \u2014 no ICY-MetaInt and Content-Type is not ogg.");
    logWarn("  Received Content-Type: " + text::quote(ct));
    logInfo("  Waiting for stream data (draining)...");
    // A chunk framing that breaks leaves the rest to be drained as it is, as before.
    if (auto broken = drain(streamReader); broken && chunked) {
      // Reads br directly, past the tap, so the undecoded rest does not reach the relays or the
      // recording.
      drain(br);
    }
  }
  if (feed->recording()) {
    // The feed lets go of the recording before its end is announced, and both happen while the
    // session still counts as connected.
    feed->record(nullptr);
    recordingEnded();
  }
}

} // namespace cuewire
