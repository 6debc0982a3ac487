// The overlay API client: one plain HTTP/1.0 request per call on a fresh TCP connection,
// one read of the reply, close.
#pragma once

#include "collection/index.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace cuewire {

struct ParsedURL {
  std::string host; // host and port; the scheme's default port when none is written
  std::string path; // decoded; "/" at least
};

// RFC 3986 generic syntax. The error text names the URL and what is wrong with it.
std::expected<ParsedURL, std::string> parseRawURL(std::string_view rawURL);

struct Payload {
  std::string Artist;
  std::string Title;
  std::string CoverURL; // left out of the JSON when empty
  collection::Details Details{}; // the collection's, with postDetails; each left out when unknown
};
std::string payloadJson(const Payload& p);

// The base URL, its trailing slashes removed, followed by `suffix`, split.
std::expected<ParsedURL, std::string> overlayURL(std::string_view suffix);

// A reply succeeds when the first read returned bytes holding "200" anywhere.
bool replyJudgedSuccess(std::string_view firstRead);

// Posts one track and records the outcome in the live state and the log; true when the
// overlay took it.
bool sendToOverlay(std::string_view artist, std::string_view title, std::string_view coverURL,
                   const collection::Details& details = {});

// Probes "/health"; writes neither state nor log.
bool checkAPIHealth();

} // namespace cuewire
