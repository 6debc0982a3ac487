// SHA-256 (FIPS 180-4): a digest of bytes that names them, so two different images never
// share a name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cuewire {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The first `hexDigits` hex digits of the SHA-256 of `bytes` (64 for all of it).
std::string sha256Hex(std::string_view bytes, std::size_t hexDigits = 64);
// `hexDigits` (at most 64) hex digits no one can guess: a key or a token.
std::string randomHex(std::size_t hexDigits);

} // namespace cuewire
