/*
 * Moves the settings between the registry and fixed-size, zero-padded buffers in a SettingsValues
 * record. Loading goes from LoadSettingsValues through ReadSettingsValues to the text, byte and
 * number readers, which turn a missing or oversized value into zeros instead of an error.
 * CheckRunTargets queries the registry itself because it has to keep the error code that those
 * readers drop. Saving runs the other way through WriteSettingsValues, with passwords kept as
 * opaque byte buffers in both directions. The defaults are a separate step that the caller applies
 * after a load.
 */
#include "engine/settings_key.h"

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace qvn {

using platform::RegKey;

// Opens the key only if it exists; CreateSettingsKey also makes it when it is absent.
uint32_t OpenSettingsKey(uint32_t access, RegKey* key) {
  return platform::RegOpenKeyEx(kSettingsRoot, kSettingsKeyPath, access, key);
}

uint32_t CreateSettingsKey(uint32_t access, RegKey* key) {
  return platform::RegCreateKeyEx(kSettingsRoot, kSettingsKeyPath, access, key);
}

// The value's registry type is not asked for, so a value of another type is taken as raw bytes. A
// value shorter than |buffer| leaves the rest zero.
bool ReadSettingsBytes(const RegKey& key, std::u16string_view name, std::span<uint8_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  const uint32_t result = platform::RegQueryValueEx(key, name, nullptr, buffer.data(), &size);
  if (result != platform::ERROR_SUCCESS) {
    // After ERROR_MORE_DATA the buffer's content is undefined: a value too
    // large for its buffer reads as missing.
    std::fill(buffer.begin(), buffer.end(), 0);
    return false;
  }
  return true;
}

// True means that the value was read, not that it holds text: an empty value gives true and an
// empty string.
bool ReadSettingsText(const RegKey& key, std::u16string_view name, std::span<char16_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), u'\0');
  if (buffer.empty()) return false;
  std::vector<uint8_t> bytes(buffer.size() * 2);
  const bool read = ReadSettingsBytes(key, name, bytes);
  // The last unit is never filled, so the result is terminated even when the stored text is not:
  // "abcd" read into four units gives "abc".
  for (size_t i = 0; i + 1 < buffer.size(); ++i) {
    buffer[i] = static_cast<char16_t>(platform::LoadLittleEndian16(&bytes[2 * i]));
  }
  return read;
}

// A missing value and a stored 0 both give 0. A value of fewer than four bytes is zero-extended:
// the single byte 05 reads as 5.
uint32_t ReadSettingsDword(const RegKey& key, std::u16string_view name) {
  std::array<uint8_t, 4> bytes{};
  ReadSettingsBytes(key, name, bytes);
  return platform::LoadLittleEndian32(bytes.data());
}

void ReadSettingsValues(const RegKey& key, SettingsValues* values) {
  *values = SettingsValues{};
  ReadSettingsText(key, kDestinationValue, values->destination);
  ReadSettingsText(key, kSourceValue, values->source);
  ReadSettingsText(key, kUsernameValue, values->username);
  ReadSettingsBytes(key, kPasswordValue, values->password);
  ReadSettingsText(key, kRemoteUsernameValue, values->remote_username);
  ReadSettingsBytes(key, kRemotePasswordValue, values->remote_password);
  values->frequency = ReadSettingsDword(key, kFrequencyValue);
  values->maintain_time = ReadSettingsDword(key, kMaintainTimeValue);
  values->daily_prune_days = ReadSettingsDword(key, kDailyPruneDaysValue);
  values->prune_days = ReadSettingsDword(key, kPruneDaysValue);
  values->space_present = ReadSettingsDword(key, kSpacePresentValue);
  values->include_dest = ReadSettingsDword(key, kIncludeDestValue);
}

// |values| is reset before the key is opened, so after an error it holds the initial state and
// nothing from an earlier load. The result tells only whether the key opened; single missing
// values do not show in it.
uint32_t LoadSettingsValues(SettingsValues* values) {
  *values = SettingsValues{};
  RegKey key;
  const uint32_t result = OpenSettingsKey(platform::KEY_READ, &key);
  if (result == platform::ERROR_SUCCESS) ReadSettingsValues(key, values);
  return result;
}

// Reports the first target that cannot be used, Destination before Source. An error code with the
// name means that the query failed; ERROR_SUCCESS with the name means that the value exists but is
// empty.
RunTargets CheckRunTargets(const RegKey& key) {
  const std::pair<std::u16string_view, size_t> values[] = {{kDestinationValue, kDestinationBytes},
                                                           {kSourceValue, kSourceBytes}};
  for (const auto& [name, size] : values) {
    std::vector<uint8_t> bytes(size);
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const uint32_t result = platform::RegQueryValueEx(key, name, nullptr, bytes.data(), &length);
    if (result != platform::ERROR_SUCCESS) return {name, result};
    // The length test comes first: a value of 0 or 1 bytes has no whole character to look at. A
    // lone terminator also counts as empty.
    if (length < 2 || platform::LoadLittleEndian16(bytes.data()) == 0) {
      return {name, platform::ERROR_SUCCESS};
    }
  }
  return {};
}

// ERROR_SUCCESS can stand for "empty" here only because the configured case has already returned.
std::u16string DescribeRunTargets(const RunTargets& targets) {
  if (targets.configured()) return u"Destination and Source are set";
  const char16_t* why = targets.error == platform::ERROR_SUCCESS          ? u"empty"
                        : targets.error == platform::ERROR_FILE_NOT_FOUND ? u"not set"
                        : targets.error == platform::ERROR_MORE_DATA      ? u"too long"
                                                                          : u"unreadable";
  return platform::Format(u"%s of HKEY_LOCAL_MACHINE\\%s is %s (error %u)",
                          std::u16string(targets.missing), std::u16string(kSettingsKeyPath), why,
                          targets.error);
}

ServiceValues ReadServiceValues(const RegKey& key) {
  ServiceValues values;
  values.last_incr_full_time = ReadSettingsDword(key, kLastIncrFullTimeValue);
  values.last_full_time = ReadSettingsDword(key, kLastFullTimeValue);
  values.snap_shot_num = ReadSettingsDword(key, kSnapShotNumValue);
  return values;
}

// Day counts of 0, which is also what a missing value reads as, or above the maximum fall back to
// their defaults. A |space_present| of 0 is kept while a destination is set and replaced only when
// there is none.
void ApplyClientLoadDefaults(SettingsValues* values) {
  if (values->daily_prune_days == 0 || values->daily_prune_days > kMaxPruneDays) {
    values->daily_prune_days = kDefaultDailyPruneDays;
  }
  if (values->prune_days == 0 || values->prune_days > kMaxPruneDays) {
    values->prune_days = kDefaultPruneDays;
  }
  if (values->space_present > kMaxSpacePresent) values->space_present = kDefaultSpacePresent;
  if (values->destination[0] == u'\0') {
    values->frequency = 0;
    if (values->space_present == 0) values->space_present = kDefaultSpacePresent;
  }
}

// The view points into |buffer| and ends at the first zero unit, or at the buffer's end if there
// is none.
std::u16string_view SettingsText(std::span<const char16_t> buffer) {
  return std::u16string_view(buffer.data(), platform::StrLenBounded(buffer.data(), buffer.size()));
}

void SetSettingsText(std::span<char16_t> buffer, std::u16string_view text) {
  // Clearing first keeps the tail of a longer earlier text out of the buffer.
  std::fill(buffer.begin(), buffer.end(), u'\0');
  platform::CopyTruncated(buffer, text);
}

// Stores the text as little-endian 16-bit units, cut at kPasswordMaxChars, with zeros after it.
// PasswordText is the inverse.
void SetPasswordText(std::span<uint8_t, kStoredPasswordBytes> buffer, std::u16string_view text) {
  std::fill(buffer.begin(), buffer.end(), 0);
  const size_t length =
      std::min(platform::StrLenBounded(text.data(), text.size()), kPasswordMaxChars);
  for (size_t i = 0; i < length; ++i) {
    platform::StoreLittleEndian16(&buffer[2 * i], static_cast<uint16_t>(text[i]));
  }
}

std::u16string PasswordText(std::span<const uint8_t, kStoredPasswordBytes> buffer) {
  // The last unit is the buffer's terminator: a stored value that deciphers
  // to 128 non-zero units still gives at most 127 characters, the password
  // that a save would store again.
  std::u16string text;
  for (size_t i = 0; i < 2 * kPasswordMaxChars; i += 2) {
    const char16_t unit = static_cast<char16_t>(platform::LoadLittleEndian16(&buffer[i]));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

// Counts whole 8-byte blocks up to the first all-zero one. With 20 non-zero bytes followed by
// zeros, blocks 0, 8 and 16 count and the result is 24; an all-zero buffer gives 0.
size_t StoredPasswordSize(std::span<const uint8_t, kStoredPasswordBytes> buffer) {
  size_t size = 0;
  while (size < buffer.size() && std::any_of(buffer.begin() + size, buffer.begin() + size + 8,
                                             [](uint8_t b) { return b; })) {
    size += 8;
  }
  return size;
}

// The terminator is stored with the text, so "abc" takes 8 bytes and an empty text 2. Text after
// an embedded zero unit is dropped.
uint32_t WriteSettingsText(const RegKey& key, std::u16string_view name, uint32_t type,
                           std::u16string_view text) {
  const size_t length = platform::StrLenBounded(text.data(), text.size());
  std::vector<uint8_t> bytes((length + 1) * 2, 0);
  for (size_t i = 0; i < length; ++i) {
    platform::StoreLittleEndian16(&bytes[2 * i], static_cast<uint16_t>(text[i]));
  }
  return platform::RegSetValueEx(key, name, type, bytes);
}

// Only the used blocks are stored; ReadSettingsBytes zero-fills the rest on loading, which
// restores the full buffer. An empty password becomes a value of zero length.
uint32_t WriteStoredPassword(const RegKey& key, std::u16string_view name,
                             std::span<const uint8_t, kStoredPasswordBytes> stored) {
  return platform::RegSetValueEx(
      key, name, kPasswordType,
      std::span<const uint8_t>(stored.data(), StoredPasswordSize(stored)));
}

uint32_t WriteEmptyBinary(const RegKey& key, std::u16string_view name) {
  return platform::RegSetValueEx(key, name, platform::REG_BINARY, {});
}

uint32_t WriteSettingsDword(const RegKey& key, std::u16string_view name, uint32_t value) {
  std::array<uint8_t, 4> bytes{};
  platform::StoreLittleEndian32(bytes.data(), value);
  return platform::RegSetValueEx(key, name, kNumberType, bytes);
}

// Destination is not among the values written here. Each result is discarded, so one failed write
// does not stop the later ones and the caller is not told.
void WriteSettingsValues(const RegKey& key, const SettingsValues& values, bool local) {
  (void)WriteSettingsText(key, kSourceValue, kSourceType, SettingsText(values.source));
  (void)WriteSettingsText(key, kUsernameValue, kUserNameType, SettingsText(values.username));
  (void)WriteStoredPassword(key, kPasswordValue, values.password);
  // For a local destination the remote pair is overwritten with empty values rather than skipped,
  // so credentials from an earlier remote setup do not stay in the registry.
  if (local) {
    (void)WriteEmptyBinary(key, kRemoteUsernameValue);
    (void)WriteEmptyBinary(key, kRemotePasswordValue);
  } else {
    (void)WriteSettingsText(key, kRemoteUsernameValue, kUserNameType,
                            SettingsText(values.remote_username));
    (void)WriteStoredPassword(key, kRemotePasswordValue, values.remote_password);
  }
  (void)WriteSettingsDword(key, kFrequencyValue, values.frequency);
  (void)WriteSettingsDword(key, kMaintainTimeValue, values.maintain_time);
  (void)WriteSettingsDword(key, kDailyPruneDaysValue, values.daily_prune_days);
  (void)WriteSettingsDword(key, kPruneDaysValue, values.prune_days);
  (void)WriteSettingsDword(key, kSpacePresentValue, values.space_present);
  (void)WriteSettingsDword(key, kIncludeDestValue, values.include_dest);
}

// The key is opened, not created: if it is absent, the open error is returned and nothing is
// written.
uint32_t WriteRunValue(std::u16string_view command) {
  RegKey key;
  const uint32_t result =
      platform::RegOpenKeyEx(kRunRoot, kRunKeyPath, platform::KEY_ALL_ACCESS, &key);
  if (result != platform::ERROR_SUCCESS) return result;
  return WriteSettingsText(key, kRunValueName, kRunValueType, command);
}

}  // namespace qvn
