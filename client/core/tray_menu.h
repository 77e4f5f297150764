// The tray menu, built afresh at each right click from the table of its
// items, with the Unmount items of the images mounted now (doc/client.md).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvn {

// Command ids of the tray menu (menu resource 129).
inline constexpr uint32_t ID_BACKUP_SETTING = 32772;
inline constexpr uint32_t ID_GENERATE_VHD_FILE = 32773;
inline constexpr uint32_t ID_EXIT = 32775;
inline constexpr uint32_t ID_RESTORE_VOLUMES = 32776;
inline constexpr uint32_t ID_BACKUP_NOW = 32777;
inline constexpr uint32_t ID_SYSTEM_RECOVERY = 32778;
inline constexpr uint32_t ID_MOUNT = 32779;
inline constexpr uint32_t ID_UNMOUNT_FIRST = 32780;  // + drive index 0..25
inline constexpr uint32_t ID_UNMOUNT_ALL = 32806;

struct MenuItem {
  uint32_t id = 0;                // 0 for a separator or a submenu
  std::u16string text;            // empty for a separator
  std::vector<MenuItem> submenu;  // a popup when not empty
  [[nodiscard]] bool separator() const { return text.empty(); }
};

// The popup shown at a right click on the tray icon: the items of the menu
// resource whose commands the program carries, in the resource's order.
// |mounted| is GetMountDrivers' table (entry i the letter of drive i when an
// image is mounted there, else 0).
[[nodiscard]] std::vector<MenuItem> BuildTrayMenu(std::span<const char16_t, 26> mounted);

// The "&Restore Files" submenu: "&Mount", a separator, "Unmount X:" for each
// mounted drive in ascending order, "&Unmount All".
[[nodiscard]] std::vector<MenuItem> RestoreFilesMenu(std::span<const char16_t, 26> mounted);

// Inserts at position 2 of |submenu|, for i from 25 down to 0, an item with
// id 32780 + i and the text "Unmount ?:" for every non-zero entry of
// |mounted|, so the items stand in ascending drive order after the first two.
void InsertUnmountItems(std::vector<MenuItem>* submenu, std::span<const char16_t, 26> mounted);

}  // namespace qvn
