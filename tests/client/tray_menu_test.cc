// The tray menu and the insertion rule of its Unmount items.
#include "client/core/tray_menu.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/text.h"

namespace qvn {
namespace {

std::vector<std::u16string> Texts(const std::vector<MenuItem>& menu) {
  std::vector<std::u16string> texts;
  for (const MenuItem& item : menu) texts.push_back(item.separator() ? u"-" : item.text);
  return texts;
}

TEST(TrayMenuTest, TheCarriedItemsInTheResourcesOrder) {
  std::array<char16_t, 26> mounted{};
  mounted[5] = u'F';
  const std::vector<MenuItem> menu = BuildTrayMenu(mounted);
  EXPECT_EQ(Texts(menu),
            (std::vector<std::u16string>{u"&Backup Setting", u"Backup &Now", u"&Generate VHD File",
                                         u"&Restore Files", u"Restore &Volumes",
                                         u"&System Recovery", u"-", u"&Exit"}));
  std::vector<uint32_t> ids;
  for (const MenuItem& item : menu) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{32772, 32777, 32773, 0, 32776, 32778, 0, 32775}));
  // The fourth item is the Restore Files submenu, with the mounted drive.
  EXPECT_EQ(Texts(menu[3].submenu),
            (std::vector<std::u16string>{u"&Mount", u"-", u"Unmount F:", u"&Unmount All"}));
}

TEST(TrayMenuTest, UnmountItemsStandInDriveOrderBeforeUnmountAll) {
  const struct {
    std::vector<int> drives;
    std::vector<std::u16string> texts;
    std::vector<uint32_t> ids;
  } cases[] = {
      {{}, {u"&Mount", u"-", u"&Unmount All"}, {32779, 0, 32806}},
      {{5, 7},
       {u"&Mount", u"-", u"Unmount F:", u"Unmount H:", u"&Unmount All"},
       {32779, 0, 32785, 32787, 32806}},
      {{25, 0, 2},
       {u"&Mount", u"-", u"Unmount A:", u"Unmount C:", u"Unmount Z:", u"&Unmount All"},
       {32779, 0, 32780, 32782, 32805, 32806}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.drives));
    std::array<char16_t, 26> mounted{};
    for (int i : c.drives) mounted[static_cast<size_t>(i)] = static_cast<char16_t>(u'A' + i);
    const std::vector<MenuItem> submenu = RestoreFilesMenu(mounted);
    EXPECT_EQ(Texts(submenu), c.texts);
    std::vector<uint32_t> ids;
    for (const MenuItem& item : submenu) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
}  // namespace qvn
