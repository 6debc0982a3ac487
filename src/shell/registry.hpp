// The registry under HKEY_CURRENT_USER, as far as autostart needs it: the Run key and
// Windows' own on/off switch for its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cuewire::shell {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

enum class AutostartKey {
  run,             // Software\Microsoft\Windows\CurrentVersion\Run
  startupApproved, // Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run
};

class RegistryCalls {
public:
  virtual ~RegistryCalls() = default;
  // Opens the key for setting (KEY_SET_VALUE) or for reading (KEY_QUERY_VALUE) values;
  // nothing when it cannot be opened (or does not exist).
  virtual std::optional<std::uint64_t> openKey(AutostartKey which, bool forSetting) = 0;
  // REG_SZ, stored with its terminating NUL.
  virtual bool setString(std::uint64_t key, std::u16string_view name, std::u16string_view data) = 0;
  virtual bool setBinary(std::uint64_t key, std::u16string_view name, std::span<const std::uint8_t> data) = 0;
  // The data of a REG_BINARY value; nothing when there is none (or one of another type).
  virtual std::optional<std::vector<std::uint8_t>> binaryValue(std::uint64_t key, std::u16string_view name) = 0;
  virtual bool deleteValue(std::uint64_t key, std::u16string_view name) = 0;
  // The type of the value, when it exists.
  virtual std::optional<std::uint32_t> valueType(std::uint64_t key, std::u16string_view name) = 0;
  virtual void close(std::uint64_t key) = 0;
};

// The system's registry on Windows (set by runApp); a fake in tests.
RegistryCalls& registry();
void setRegistry(RegistryCalls* r);

} // namespace cuewire::shell
