// The source handshake: Traktor's (or any Icecast source client's) SOURCE or PUT on the
// mount, its credentials, the answer, and the stream reader that fits its format.
#pragma once

#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "server/router.hpp"
#include "platform/byte_reader.hpp"

namespace cuewire {

inline constexpr std::string_view kUnauthorizedNoChallenge = "HTTP/1.0 401 Unauthorized\r\n\r\n";
inline constexpr std::string_view kSourceOk = "HTTP/1.0 200 OK\r\n\r\n";
inline constexpr std::string_view kSourceContinueOk = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";

// Rows of 16 bytes: offset, hex bytes, printable characters.
std::string hexDump(std::string_view data);

// The "icy-metaint" value: an optional sign and decimal digits up to the first other
// character; 0 when there are none or the number does not fit.
std::int64_t parseMetaInt(std::string_view value);

// The 401 for a refused source; a failed password is logged here unless the caller said why
// already. Its end is logged once the answer is out, as for every source that leaves.
enum class AuthFailure { logged, quiet };
Dispatch refuseSource(std::string_view method, AuthFailure failure);

// Serves a source whose credentials passed: the answer, then its stream until it ends.
void handleSourceStream(net::TcpConn& conn, io::BufferedReader& br, const Headers& headers, std::string_view method,
                        std::string_view httpVersion);

} // namespace cuewire
