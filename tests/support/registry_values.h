// Registry values read back with the registry alone, independent of the
// settings module under test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace qvn::test {

struct StoredValue {
  uint32_t result = 0;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

[[nodiscard]] StoredValue ReadStored(platform::RegRoot root, std::u16string_view path,
                                     std::u16string_view name);
// A value of the settings key HKEY_LOCAL_MACHINE "Software\Quorvane".
[[nodiscard]] StoredValue ReadStored(std::u16string_view name);

// UTF-16LE bytes of |text|.
[[nodiscard]] std::vector<uint8_t> Utf16Bytes(std::u16string_view text);

}  // namespace qvn::test
