// Where the chat's services are reached: https anywhere, plain http only on this machine (a
// stand-in of a test), never anything else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cuewire::chat {

// `url` when it is https, or http to 127.0.0.1, localhost or [::1]; else why not.
std::expected<std::string, std::string> serviceUrl(std::string_view url);
// The same for a WebSocket: wss, or ws on this machine.
std::expected<std::string, std::string> socketUrl(std::string_view url);

// A URL with its secret part as "…", wherever it is shown or logged: everything after a
// webhook's ID (its token, "/slack", "/github", a trailing slash), a query, or else the last
// path segment.
std::string withoutSecret(std::string_view url);

} // namespace cuewire::chat
