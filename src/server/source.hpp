// The source handshake: Traktor's (or any Icecast source client's) SOURCE or PUT on the
// mount, its credentials, the answer, and the stream reader that fits its format.
#pragma once

#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "server/router.hpp"
#include "stream/byte_reader.hpp"

namespace cuewire {

inline constexpr std::string_view kUnauthorizedNoChallenge = "HTTP/1.0 401 Unauthorized\r\n\r\n";
inline constexpr std::string_view kSourceOk = "HTTP/1.0 200 OK\r\n\r\n";
inline constexpr std::string_view kSourceContinueOk = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";

// Rows of 16 bytes: offset, hex bytes, printable characters.
std::string hexDump(std::string_view data);

// The "icy-metaint" value: an optional sign and decimal digits up to the first other
// character; 0 when there are none or the number does not fit.
std::int64_t parseMetaInt(std::string_view value);

void handleSourceStream(net::TcpConn& conn, io::BufferedReader& br, const Headers& headers, std::string_view method,
                        std::string_view httpVersion);

} // namespace cuewire
