// The system's registry (Windows only).
#pragma once

#include "shell/registry.hpp"

namespace cuewire::shell {

// Forwards to the Windows registry functions and keeps no state of its own: the open key lives
// only in the integer handle that openKey returns. Whoever opened a key must therefore close it,
// as the Key guard in settings.cpp does.
class SystemRegistry final : public RegistryCalls {
public:
  std::optional<std::uint64_t> openKey(AutostartKey which, bool forSetting) override;
  bool setString(std::uint64_t key, std::u16string_view name, std::u16string_view data) override;
  bool setBinary(std::uint64_t key, std::u16string_view name, std::span<const std::uint8_t> data) override;
  std::optional<std::vector<std::uint8_t>> binaryValue(std::uint64_t key, std::u16string_view name) override;
  bool deleteValue(std::uint64_t key, std::u16string_view name) override;
  std::optional<std::uint32_t> valueType(std::uint64_t key, std::u16string_view name) override;
  void close(std::uint64_t key) override;
};

} // namespace cuewire::shell
