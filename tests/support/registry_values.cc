/*
 * Reads a registry value as raw type and bytes, and makes the UTF-16LE bytes to compare it with.
 */
#include "tests/support/registry_values.h"

#include "platform/error.h"

namespace qvn::test {

StoredValue ReadStored(platform::RegRoot root, std::u16string_view path, std::u16string_view name) {
  StoredValue value;
  platform::RegKey key;
  value.result = platform::RegOpenKeyEx(root, path, platform::KEY_READ, &key);
  if (value.result != platform::ERROR_SUCCESS) return value;
  uint32_t size = 0;
  // The query without a buffer gives type and size; the second fetches the bytes. |result| is that
  // of the last call made, so a failure at any step shows there.
  value.result = platform::RegQueryValueEx(key, name, &value.type, nullptr, &size);
  if (value.result != platform::ERROR_SUCCESS) return value;
  value.bytes.resize(size);
  value.result = platform::RegQueryValueEx(key, name, nullptr, value.bytes.data(), &size);
  return value;
}

StoredValue ReadStored(std::u16string_view name) {
  return ReadStored(platform::HKEY_LOCAL_MACHINE, u"Software\\Quorvane", name);
}

std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    // Low byte first and no terminator: "C:" gives 43 00 3A 00.
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace qvn::test
