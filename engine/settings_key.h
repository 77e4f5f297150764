// The settings key HKEY_LOCAL_MACHINE "Software\Quorvane": its value names,
// types and sizes, its readers and writers, shared by the desktop client, the
// backup service, the image engine, the recovery client and the setup tool
// (byte layout of every value: doc/settings.md).
//
// Readers treat a missing key or value as nothing configured: the field stays
// zero. Texts are stored UTF-16LE with one terminating zero; passwords are
// stored enciphered (cipher/des_cipher.h), only the enciphered blocks. This
// library holds no cipher: a password travels through it as the stored bytes,
// and each program deciphers with the cipher library it links
// (qvn_cipher_decipher or qvn_cipher_full); enciphering writers are in
// settings_key_write.h (qvn_settings_writer, the desktop client's part).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace qvn {

// The key and the Run value that starts the desktop client at log-on.
inline constexpr platform::RegRoot kSettingsRoot = platform::HKEY_LOCAL_MACHINE;
inline constexpr std::u16string_view kSettingsKeyPath = u"Software\\Quorvane";
inline constexpr platform::RegRoot kRunRoot = platform::HKEY_CURRENT_USER;
inline constexpr std::u16string_view kRunKeyPath =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view kRunValueName = u"Quorvane";

// Value names of the settings key.
inline constexpr std::u16string_view kDestinationValue = u"Destination";  // REG_MULTI_SZ
inline constexpr std::u16string_view kSourceValue = u"Source";            // REG_MULTI_SZ
inline constexpr std::u16string_view kUsernameValue = u"Username";        // REG_BINARY text
inline constexpr std::u16string_view kPasswordValue = u"Password";        // REG_BINARY enciphered
inline constexpr std::u16string_view kRemoteUsernameValue = u"RemoteUsername";  // REG_BINARY text
inline constexpr std::u16string_view kRemotePasswordValue =
    u"RemotePassword";                                                      // REG_BINARY enciphered
inline constexpr std::u16string_view kFrequencyValue = u"Frequency";        // REG_DWORD
inline constexpr std::u16string_view kMaintainTimeValue = u"MaintainTime";  // REG_DWORD
inline constexpr std::u16string_view kDailyPruneDaysValue = u"DailyPruneDays";      // REG_DWORD
inline constexpr std::u16string_view kPruneDaysValue = u"PruneDays";                // REG_DWORD
inline constexpr std::u16string_view kSpacePresentValue = u"SpacePresent";          // REG_DWORD
inline constexpr std::u16string_view kIncludeDestValue = u"IncludeDest";            // REG_DWORD
inline constexpr std::u16string_view kPathforVHDValue = u"PathforVHD";              // REG_MULTI_SZ
inline constexpr std::u16string_view kLastFullTimeValue = u"LastFullTime";          // REG_DWORD
inline constexpr std::u16string_view kLastIncrFullTimeValue = u"LastIncrFullTime";  // REG_DWORD
inline constexpr std::u16string_view kSnapShotNumValue = u"SnapShotNum";            // REG_DWORD

inline constexpr uint32_t kDestinationType = platform::REG_MULTI_SZ;
inline constexpr uint32_t kSourceType = platform::REG_MULTI_SZ;
inline constexpr uint32_t kPathforVHDType = platform::REG_MULTI_SZ;
inline constexpr uint32_t kUserNameType = platform::REG_BINARY;
inline constexpr uint32_t kPasswordType = platform::REG_BINARY;
inline constexpr uint32_t kNumberType = platform::REG_DWORD;
inline constexpr uint32_t kRunValueType = platform::REG_SZ;

// Read buffers (bytes): at least as large as each value's limit.
inline constexpr size_t kDestinationBytes = 512;     // 256 units, at most 255 characters
inline constexpr size_t kSourceBytes = 128;          // 64 units, at most 63 characters
inline constexpr size_t kUserNameBytes = 256;        // 128 units, at most 127 characters
inline constexpr size_t kStoredPasswordBytes = 256;  // 32 blocks, at most 127 characters
inline constexpr size_t kPathforVHDBytes = 512;
inline constexpr size_t kPasswordMaxChars = 127;

// The client's defaults and clamps on load.
inline constexpr uint32_t kMaxPruneDays = 10000;
inline constexpr uint32_t kDefaultDailyPruneDays = 3;
inline constexpr uint32_t kDefaultPruneDays = 90;
inline constexpr uint32_t kMaxSpacePresent = 100;
inline constexpr uint32_t kDefaultSpacePresent = 80;

// The user's settings as stored (texts plain, passwords enciphered), in the
// read buffers' sizes. Value-initialised it is "nothing configured".
struct SettingsValues {
  std::array<char16_t, kDestinationBytes / 2> destination{};
  std::array<char16_t, kSourceBytes / 2> source{};
  std::array<char16_t, kUserNameBytes / 2> username{};
  std::array<uint8_t, kStoredPasswordBytes> password{};  // enciphered
  std::array<char16_t, kUserNameBytes / 2> remote_username{};
  std::array<uint8_t, kStoredPasswordBytes> remote_password{};  // enciphered
  uint32_t frequency = 0;         // 0..8, index of "Never" .. "24 hours"
  uint32_t maintain_time = 0;     // 0..47, half-hour slot of the daily run
  uint32_t daily_prune_days = 0;  // age of expiring incremental images
  uint32_t prune_days = 0;        // age of the other images
  uint32_t space_present = 0;     // used-space percent that starts pruning; 0 off
  uint32_t include_dest = 0;      // 1: "Exclude Destination from backup." unchecked
};

// The service's own values, read at its start (each 0 when missing).
struct ServiceValues {
  uint32_t last_incr_full_time = 0;  // seconds since 1970 of the last daily job
  uint32_t last_full_time = 0;       // seconds since 1970 of the last weekly job
  uint32_t snap_shot_num = 0;        // the service's running flag
};

// Opens the existing settings key with |access| (KEY_READ for every reader but
// the service). Returns the registry's result; ERROR_FILE_NOT_FOUND when the
// key does not exist.
[[nodiscard]] uint32_t OpenSettingsKey(uint32_t access, platform::RegKey* key);
// Opens the settings key, creating it when missing.
[[nodiscard]] uint32_t CreateSettingsKey(uint32_t access, platform::RegKey* key);

// Reads value |name| into |buffer|, which is zero-filled first; at most
// buffer.size() bytes. False, with the buffer all zero, when the value is
// missing, larger than the buffer or cannot be read.
bool ReadSettingsBytes(const platform::RegKey& key, std::u16string_view name,
                       std::span<uint8_t> buffer);
// Reads text value |name| (UTF-16LE, any type) into |buffer| of
// buffer.size() units, zero-filled first, by the rules of ReadSettingsBytes.
// The last unit is always left zero, so the text is terminated.
bool ReadSettingsText(const platform::RegKey& key, std::u16string_view name,
                      std::span<char16_t> buffer);
// Reads a 4-byte value into a variable that is 0 beforehand; 0 when missing
// or unreadable.
[[nodiscard]] uint32_t ReadSettingsDword(const platform::RegKey& key, std::u16string_view name);

// Reads the twelve user settings from an open key into |values|, which is
// reset first; each missing value stays zero.
void ReadSettingsValues(const platform::RegKey& key, SettingsValues* values);
// Opens the key with KEY_READ and reads the user settings. A missing key
// leaves |values| as nothing configured. Returns the open's result.
uint32_t LoadSettingsValues(SettingsValues* values);
// Reads LastIncrFullTime, LastFullTime and SnapShotNum, in that order.
[[nodiscard]] ServiceValues ReadServiceValues(const platform::RegKey& key);

// What a backup run finds to back up: DoBackup reads Destination, then
// Source (in their read buffers' sizes) and makes no run when either is
// empty. |missing| names the first of the two that is not set, with the
// registry's result for it (ERROR_FILE_NOT_FOUND missing, ERROR_MORE_DATA
// too long for its buffer, ERROR_SUCCESS read but empty); it is empty when
// both are set.
struct RunTargets {
  std::u16string_view missing;
  uint32_t error = 0;
  [[nodiscard]] bool configured() const { return missing.empty(); }
};
[[nodiscard]] RunTargets CheckRunTargets(const platform::RegKey& key);
// What is missing, for a log or console line: "Destination of
// HKEY_LOCAL_MACHINE\Software\Quorvane is not set (error 2)".
[[nodiscard]] std::u16string DescribeRunTargets(const RunTargets& targets);

// The desktop client's defaults and clamps on load, comparing unsigned:
// DailyPruneDays 0 or above 10000 becomes 3; PruneDays 0 or above 10000
// becomes 90; SpacePresent above 100 becomes 80; with Destination empty,
// Frequency becomes 0 and a SpacePresent of 0 becomes 80. Only the client
// applies them; the other readers use the stored numbers.
void ApplyClientLoadDefaults(SettingsValues* values);

// The text in a zero-terminated buffer.
[[nodiscard]] std::u16string_view SettingsText(std::span<const char16_t> buffer);
// Copies |text| into |buffer|, cut to buffer.size() - 1 units and terminated.
void SetSettingsText(std::span<char16_t> buffer, std::u16string_view text);

// A plain password buffer: the UTF-16LE text cut to 127 characters with zero
// bytes behind it up to 256 bytes.
void SetPasswordText(std::span<uint8_t, kStoredPasswordBytes> buffer, std::u16string_view text);
// The text of a (deciphered) password buffer, up to its terminator and at
// most 127 characters (the last unit counts as the terminator).
[[nodiscard]] std::u16string PasswordText(std::span<const uint8_t, kStoredPasswordBytes> buffer);
// Bytes a stored password takes: 8 for each block before the first all-zero
// block (8 x ceil(n/4) for n characters; 0 for an empty password).
[[nodiscard]] size_t StoredPasswordSize(std::span<const uint8_t, kStoredPasswordBytes> buffer);

// Writers. Each stores one value with its exact size and returns the
// registry's result; |key| needs KEY_SET_VALUE.
//
// A text value of |type|: the text up to its first zero unit, then one zero
// unit, (length + 1) x 2 bytes, also for REG_MULTI_SZ (one string with a
// single terminating zero, not the double terminator of a multi-string).
uint32_t WriteSettingsText(const platform::RegKey& key, std::u16string_view name, uint32_t type,
                           std::u16string_view text);
// An enciphered password buffer as REG_BINARY: StoredPasswordSize bytes.
uint32_t WriteStoredPassword(const platform::RegKey& key, std::u16string_view name,
                             std::span<const uint8_t, kStoredPasswordBytes> stored);
// A REG_BINARY value of 0 bytes (the share values of a local destination).
uint32_t WriteEmptyBinary(const platform::RegKey& key, std::u16string_view name);
// A REG_DWORD of 4 bytes.
uint32_t WriteSettingsDword(const platform::RegKey& key, std::u16string_view name, uint32_t value);

// Writes every user setting but Destination (which the client writes only
// when it changed): Source, Username, Password, then RemoteUsername and
// RemotePassword (0 bytes each when |local|), then the six numbers. The
// results of the single writes are not checked.
void WriteSettingsValues(const platform::RegKey& key, const SettingsValues& values, bool local);

// Opens the existing Run key of HKEY_CURRENT_USER with KEY_ALL_ACCESS and sets
// its value "Quorvane" to |command| (REG_SZ, (length + 1) x 2 bytes). Returns
// the registry's result; nothing is written when the key cannot be opened.
uint32_t WriteRunValue(std::u16string_view command);

}  // namespace qvn
