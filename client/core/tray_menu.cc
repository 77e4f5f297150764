#include "client/core/tray_menu.h"

#include <algorithm>

namespace qvn {
namespace {

enum class Entry { kCommand, kSeparator, kRestoreFiles };

struct TableItem {
  Entry entry;
  uint32_t id;
  const char16_t* text;
  // The program carries the item's command.
  bool carried;
};

constexpr TableItem kTrayMenuTable[] = {
    {Entry::kCommand, ID_BACKUP_SETTING, u"&Backup Setting", true},
    {Entry::kCommand, ID_BACKUP_NOW, u"Backup &Now", true},
    {Entry::kCommand, ID_GENERATE_VHD_FILE, u"&Generate VHD File", true},
    {Entry::kRestoreFiles, 0, u"&Restore Files", true},
    {Entry::kCommand, ID_RESTORE_VOLUMES, u"Restore &Volumes", true},
    {Entry::kCommand, ID_SYSTEM_RECOVERY, u"&System Recovery", true},
    {Entry::kSeparator, 0, u"", true},
    {Entry::kCommand, ID_EXIT, u"&Exit", true},
};

}  // namespace

std::vector<MenuItem> BuildTrayMenu(std::span<const char16_t, 26> mounted) {
  std::vector<MenuItem> menu;
  for (const TableItem& item : kTrayMenuTable) {
    if (!item.carried) continue;
    switch (item.entry) {
      case Entry::kCommand:
        menu.push_back({item.id, item.text, {}});
        break;
      case Entry::kSeparator:
        menu.push_back({});
        break;
      case Entry::kRestoreFiles:
        menu.push_back({0, item.text, RestoreFilesMenu(mounted)});
        break;
    }
  }
  return menu;
}

std::vector<MenuItem> RestoreFilesMenu(std::span<const char16_t, 26> mounted) {
  std::vector<MenuItem> submenu = {
      {ID_MOUNT, u"&Mount", {}}, {}, {ID_UNMOUNT_ALL, u"&Unmount All", {}}};
  InsertUnmountItems(&submenu, mounted);
  return submenu;
}

void InsertUnmountItems(std::vector<MenuItem>* submenu, std::span<const char16_t, 26> mounted) {
  const size_t position = std::min<size_t>(2, submenu->size());
  for (int i = 25; i >= 0; --i) {
    if (mounted[static_cast<size_t>(i)] == 0) continue;
    MenuItem item{ID_UNMOUNT_FIRST + static_cast<uint32_t>(i), u"Unmount ?:", {}};
    item.text[8] = mounted[static_cast<size_t>(i)];
    submenu->insert(submenu->begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  }
}

}  // namespace qvn
