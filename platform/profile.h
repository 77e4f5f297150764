// Private profile (INI) files with Windows semantics (doc/profile.md).
//
// Sections and keys compare without regard to case; a file is read and
// rewritten whole on each call. A file the layer creates is written as
// UTF-16LE with a byte-order mark (as Windows keeps a Unicode INI file);
// files in the local 8-bit form (taken as UTF-8) are read too and keep their form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// GetPrivateProfileString: copies the value (or |default_value|) into |out|,
// cut to fit with a terminator, and returns the characters copied (out.size()
// - 1 when cut). An empty section or key name lists the section or key names,
// each zero-terminated, the list ending with a second zero.
uint32_t GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                 std::u16string_view default_value, std::span<char16_t> out,
                                 std::u16string_view path);
// The value as a decimal (leading digits, optional sign), else |default_value|.
uint32_t GetPrivateProfileInt(std::u16string_view section, std::u16string_view key,
                              int32_t default_value, std::u16string_view path);
// Writes key = value, creating file and section as needed. A null |value|
// (nullptr) deletes the key; a null |key| deletes the whole section.
bool WritePrivateProfileString(std::u16string_view section, const char16_t* key,
                               const char16_t* value, std::u16string_view path);
// The struct form: the bytes as hexadecimal followed by a checksum byte (the
// low byte of the byte sum). Get fails unless the size and checksum match.
bool GetPrivateProfileStruct(std::u16string_view section, std::u16string_view key,
                             std::span<uint8_t> data, std::u16string_view path);
bool WritePrivateProfileStruct(std::u16string_view section, std::u16string_view key,
                               std::span<const uint8_t> data, std::u16string_view path);

// Writes to one file that must hold together, made as one replacement of it
// (one temporary file, flushed, one rename, the folder flushed): a reader, or
// a crash at any instant, finds all of them or none. The file ends exactly as
// the same writes made one call at a time would leave it.
class PrivateProfileUpdate {
 public:
  explicit PrivateProfileUpdate(std::u16string_view path);
  // As WritePrivateProfileString and WritePrivateProfileStruct; kept until Commit.
  void WriteString(std::u16string_view section, const char16_t* key, const char16_t* value);
  void WriteStruct(std::u16string_view section, std::u16string_view key,
                   std::span<const uint8_t> data);
  // Applies the writes in their order to the file as it is now and replaces
  // it once (not at all when they change nothing). False with the last error
  // set; the file is then as it was.
  [[nodiscard]] bool Commit();

 private:
  struct Write {
    std::u16string section;
    std::optional<std::u16string> key;
    std::optional<std::u16string> value;
  };
  std::u16string path_;
  std::vector<Write> writes_;
};

}  // namespace platform
