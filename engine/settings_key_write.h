// The enciphering writers of the settings key: only the desktop client
// enciphers, so they live in qvn_settings_writer, which carries the
// enciphering side of the cipher (qvn_cipher_full). Everything else of the
// key is in settings_key.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/settings_key.h"
#include "platform/registry.h"

namespace qvn {

// The stored form of |plain|: its UTF-16LE text cut to 127 characters, zero
// bytes up to 256, enciphered in place by the password block rule with the
// build's key (ceil(n/4) blocks; an empty password stays all zero).
void EncipherPasswordText(std::u16string_view plain,
                          std::span<uint8_t, kStoredPasswordBytes> stored);

// Enciphers |plain| and writes it as REG_BINARY value |name|: 8 x ceil(n/4)
// bytes for n characters, 0 bytes for an empty password. Returns the
// registry's result.
uint32_t WritePlainPassword(const platform::RegKey& key, std::u16string_view name,
                            std::u16string_view plain);

}  // namespace qvn
