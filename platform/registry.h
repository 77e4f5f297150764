// The registry, kept in the host's "registry.db" (SQLite, WAL, root-only).
//
// Keys and value names compare without regard to case and keep the case they
// were created with; values keep their type and their exact bytes. Results are
// the Windows error numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_MORE_DATA, ERROR_ACCESS_DENIED, ERROR_KEY_DELETED ...) as the Windows
// registry functions return them; these calls do not set the last error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegRoot : uint32_t { kNone = 0, kLocalMachine = 1, kCurrentUser = 2 };
inline constexpr RegRoot HKEY_LOCAL_MACHINE = RegRoot::kLocalMachine;
inline constexpr RegRoot HKEY_CURRENT_USER = RegRoot::kCurrentUser;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access masks.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx dispositions.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// An open key, or a predefined root. Move-only; closes on destruction. A root
// converts implicitly, so RegOpenKeyEx(HKEY_LOCAL_MACHINE, ...) reads as on Windows.
class RegKey {
 public:
  RegKey() = default;
  RegKey(RegRoot root);  // NOLINT(google-explicit-constructor): predefined keys
  ~RegKey() = default;
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  [[nodiscard]] bool valid() const { return root_ != RegRoot::kNone; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] RegRoot root() const { return root_; }
  [[nodiscard]] int64_t id() const { return id_; }
  [[nodiscard]] uint32_t access() const { return access_; }
  void Close();

  // For the registry implementation only.
  RegKey(RegRoot root, int64_t id, uint32_t access) : root_(root), id_(id), access_(access) {}

 private:
  RegRoot root_ = RegRoot::kNone;
  int64_t id_ = 0;  // 0 for a root
  uint32_t access_ = KEY_ALL_ACCESS;
};

// Subkey paths use '\' between names; an empty path opens |parent| again.
[[nodiscard]] uint32_t RegOpenKeyEx(const RegKey& parent, std::u16string_view subkey,
                                    uint32_t access, RegKey* result);
// Opens or creates the key and every missing key on its path.
[[nodiscard]] uint32_t RegCreateKeyEx(const RegKey& parent, std::u16string_view subkey,
                                      uint32_t access, RegKey* result,
                                      uint32_t* disposition = nullptr);
// Windows rules: |type| and |data| may be null; with data null, *size gets the
// value's byte size and ERROR_SUCCESS; with a buffer smaller than the value,
// *size gets the needed size and ERROR_MORE_DATA (buffer content undefined);
// else the bytes are copied and *size set to their count. An empty name is the
// key's default value.
[[nodiscard]] uint32_t RegQueryValueEx(const RegKey& key, std::u16string_view name,
                                       uint32_t* type, uint8_t* data, uint32_t* size);
// Stores exactly data.size() bytes of |type| (needs KEY_SET_VALUE).
[[nodiscard]] uint32_t RegSetValueEx(const RegKey& key, std::u16string_view name, uint32_t type,
                                     std::span<const uint8_t> data);
[[nodiscard]] uint32_t RegDeleteValue(const RegKey& key, std::u16string_view name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise, as on Windows).
[[nodiscard]] uint32_t RegDeleteKey(const RegKey& parent, std::u16string_view subkey);
// The name of subkey |index| (ordered by name without regard to case);
// ERROR_NO_MORE_ITEMS past the last.
[[nodiscard]] uint32_t RegEnumKeyEx(const RegKey& key, uint32_t index, std::u16string* name);
// Name, type and bytes of value |index|; ERROR_NO_MORE_ITEMS past the last.
[[nodiscard]] uint32_t RegEnumValue(const RegKey& key, uint32_t index, std::u16string* name,
                                    uint32_t* type, std::vector<uint8_t>* data);

// Convenience over the calls above for code outside the product (qvnhost, tests).
[[nodiscard]] uint32_t RegSetDword(const RegKey& key, std::u16string_view name, uint32_t value);
[[nodiscard]] uint32_t RegSetString(const RegKey& key, std::u16string_view name,
                                    std::u16string_view value, uint32_t type = REG_SZ);

}  // namespace platform
