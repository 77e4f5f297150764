/*
 * Turns a plain password into its stored form and writes it. Padding comes before enciphering
 * because the cipher works in place, so the registry writer receives only the enciphered buffer.
 */
#include "engine/settings_key_write.h"

#include <array>

#include "cipher/des_cipher.h"

namespace qvn {

void EncipherPasswordText(std::u16string_view plain,
                          std::span<uint8_t, kStoredPasswordBytes> stored) {
  SetPasswordText(stored, plain);
  EncipherPassword(stored);
}

uint32_t WritePlainPassword(const platform::RegKey& key, std::u16string_view name,
                            std::u16string_view plain) {
  std::array<uint8_t, kStoredPasswordBytes> stored{};
  EncipherPasswordText(plain, stored);
  return WriteStoredPassword(key, name, stored);
}

}  // namespace qvn
