// The Basic credential check shared by the source route and the admin route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cuewire {

// Standard alphabet with "=" padding (RFC 4648, section 4); line breaks are ignored.
std::optional<std::string> base64Decode(std::string_view in);

// True when the Authorization value carries `password`: "Basic " and the Base64 of
// "user:password" (any user) or of the bare password. Compared in constant time.
bool validateAuth(std::string_view authHeader, std::string_view password);

// Whether two secrets are equal, in the same time for any two texts of the same length.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace cuewire
