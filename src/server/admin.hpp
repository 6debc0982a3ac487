// The Icecast-style admin metadata update: GET /admin/metadata?song=... or ?artist=&title=.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "server/router.hpp"

namespace cuewire {

inline constexpr std::string_view kAdminSuccessAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><iceresponse><message>Metadata update "
    "successful</message><return>1</return></iceresponse>";

inline constexpr std::string_view kUnauthorizedWithChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"IceCast\"\r\n\r\n";

// The first value of each key of a form-encoded query. Pairs with a malformed escape or a
// ";" are skipped.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query);

// An update's value in the character set its `charset` parameter names (lower-cased):
// ISO-8859-1 or Windows-1252 converted to UTF-8, UTF-8 as it is; without one (or with one not
// known here), valid UTF-8 as it is and anything else read as Windows-1252.
std::string decodeWithCharset(std::string_view value, std::string_view charset);

// Logs a refused credential check and, in debug mode, dumps `answer` exactly as it is sent.
void logAuthFailure(std::string_view answer);

// An update whose credentials passed: reports its track and answers with the success reply.
void handleAdminMetadata(net::TcpConn& conn, std::string_view rawPath);

} // namespace cuewire
