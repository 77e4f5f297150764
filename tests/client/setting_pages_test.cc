// The pages' lists and control rules: which drive the Destination page
// proposes, which volumes the Source page checks, the General page's prune
// check box and account button.
#include "client/core/setting_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "client/core/sheet.h"
#include "platform/text.h"
#include "tests/support/client_fakes.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

class SettingPagesTest : public ::testing::Test {
 protected:
  std::unique_ptr<CMOXLSheet> Start() {
    auto sheet = std::make_unique<CMOXLSheet>(fakes_.services());
    sheet->StartMode = START_AUTO;
    sheet->SetMainWindow(true);
    sheet->OnInitDialog(&view_);
    return sheet;
  }

  test::TempHost host_{false};
  test::FakeClientServices fakes_;
  test::FakeSheetView view_;
};

TEST_F(SettingPagesTest, TheDestinationPageProposesAndKeepsDrives) {
  const struct {
    const char* name;
    std::map<char16_t, test::FakeVolume> drives;
    std::u16string destination;
    bool local;
    std::u16string selected;  // free-space text of the selected item, "" none
    std::u16string share_path;
  } cases[] = {
      {"the later of two equals; the system drive counts as full",
       {{u'C', {u"", 80 * kGiB}}, {u'D', {u"", 20 * kGiB}}, {u'E', {u"", 20 * kGiB}}},
       u"",
       true,
       u"E: Free space: 20.0 GB",
       u""},
      {"the stored drive, though another has more room",
       {{u'C', {u"", 80 * kGiB}}, {u'D', {u"", 20 * kGiB}}, {u'E', {u"", 30 * kGiB}}},
       u"D:",
       true,
       u"D: Free space: 20.0 GB",
       u""},
      {"a stored drive no longer listed: remote, in the share path",
       {{u'C', {u"", 80 * kGiB}}, {u'E', {u"", 30 * kGiB}}},
       u"D:",
       false,
       u"E: Free space: 30.0 GB",
       u"D:"},
      {"a share: remote, the proposal still selected",
       {{u'C', {u"", 80 * kGiB}}, {u'E', {u"", 30 * kGiB}}},
       u"\\\\server\\store",
       false,
       u"E: Free space: 30.0 GB",
       u"\\\\server\\store"},
      {"only the system drive",
       {{u'C', {u"", 80 * kGiB}}},
       u"",
       true,
       u"C: Free space: 80.0 GB",
       u""},
      {"removable drives are offered, non-NTFS ones not",
       {{u'C', {u"", 80 * kGiB}},
        {u'F', {u"", 5 * kGiB, 0, true}},
        {u'G', {u"", 9 * kGiB, 0, false, false}}},
       u"",
       true,
       u"F: Free space: 5.0 GB",
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.volumes.drives = c.drives;
    std::unique_ptr<CMOXLSheet> sheet = Start();
    CDestPage& page = sheet->m_destPage;
    page.m_strDestination = c.destination;
    page.FillDestinationList();
    const CDestPage::Controls& controls = page.controls();
    EXPECT_EQ(page.m_bLocal, c.local ? 1 : 0);
    EXPECT_EQ(controls.local, c.local);
    EXPECT_EQ(controls.remote, !c.local);
    EXPECT_EQ(controls.drives_enabled, c.local);
    EXPECT_EQ(controls.share_path_enabled, !c.local);
    EXPECT_EQ(controls.remote_user_enabled, !c.local);
    ASSERT_GE(controls.selection, 0);
    EXPECT_EQ(controls.drives[static_cast<size_t>(controls.selection)].free_text, c.selected);
    EXPECT_EQ(controls.free_space, c.selected);
    EXPECT_EQ(controls.share_path, c.share_path);
  }
}

TEST_F(SettingPagesTest, TheDestinationPagesRadiosAndDriveChoice) {
  fakes_.volumes.drives = {{u'C', {u"System", 80 * kGiB}}, {u'D', {u"Data", 20 * kGiB}}};
  std::unique_ptr<CMOXLSheet> sheet = Start();
  CDestPage& page = sheet->m_destPage;
  EXPECT_EQ(page.controls().drives[1].label, u"Data (D:)");
  page.controls().share_path = u"\\\\nas\\backups";
  page.OnRemote();
  EXPECT_EQ(page.DestinationFromControls(), u"\\\\nas\\backups");
  page.OnLocal();
  EXPECT_EQ(page.controls().share_path, u"\\\\nas\\backups") << "the text is left alone";
  EXPECT_FALSE(page.controls().share_path_enabled);
  page.OnDriveSelected(0);
  EXPECT_EQ(page.controls().free_space, u"C: Free space: 80.0 GB");
  EXPECT_EQ(page.DestinationFromControls(), u"C:");
}

TEST_F(SettingPagesTest, TheSourcePageChecksTheStoredVolumes) {
  fakes_.volumes.drives = {{u'C', {u"System", 0, 100 * kGiB}},
                           {u'D', {u"Data", 0, 40 * kGiB}},
                           {u'F', {u"Stick", 0, 8 * kGiB, true}},
                           {u'G', {u"Fat", 0, 8 * kGiB, false, false}}};
  const struct {
    std::u16string stored;
    bool full_server;
    std::vector<bool> checked;  // rows C:, D:
    std::u16string source;      // the page's copy afterwards
  } cases[] = {
      {u"", false, {true, false}, u"C"},
      {u"CF", false, {true, false}, u"C"},  // F: is no fixed NTFS volume now
      {u"DC", false, {true, true}, u"CD"},
      {u"*", true, {false, false}, u"*"},
      {u"c", false, {false, false}, u""},  // the letters compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.stored));
    std::unique_ptr<CMOXLSheet> sheet = Start();
    CSourcePage& page = sheet->m_sourcePage;
    page.m_strSource = c.stored;
    page.FillSourceList();
    const CSourcePage::Controls& controls = page.controls();
    ASSERT_EQ(controls.rows.size(), 2u);
    EXPECT_EQ(controls.rows[0].label, u"System (C:)");
    EXPECT_EQ(controls.rows[0].status, u"System");
    EXPECT_EQ(controls.rows[0].size, u"100.0 GB");
    EXPECT_EQ(controls.rows[1].status, u"");
    EXPECT_EQ(controls.full_server, c.full_server);
    EXPECT_EQ(controls.custom, !c.full_server);
    EXPECT_EQ(controls.list_enabled, !c.full_server);
    EXPECT_EQ(controls.rows[0].checked, c.checked[0]);
    EXPECT_EQ(controls.rows[1].checked, c.checked[1]);
    EXPECT_EQ(page.m_strSource, c.source);
  }
}

TEST_F(SettingPagesTest, FullServerClearsTheRowsAndCustomLeavesThem) {
  fakes_.volumes.drives = {{u'C', {u"", 0, 100 * kGiB}}, {u'D', {u"", 0, 40 * kGiB}}};
  std::unique_ptr<CMOXLSheet> sheet = Start();
  CSourcePage& page = sheet->m_sourcePage;
  page.OnRowChecked(1, true);
  EXPECT_EQ(page.SourceFromControls(), u"CD");
  page.OnFullServer();
  EXPECT_EQ(page.SourceFromControls(), u"*");
  page.OnRowChecked(1, true);  // a disabled list takes no tick
  page.OnCustom();
  EXPECT_TRUE(page.controls().list_enabled);
  EXPECT_EQ(page.SourceFromControls(), u"");
}

// Unchecking "Prune backups always..." shows 0 and disables the field, and
// puts every control of the page back to the members; checking enables it.
TEST_F(SettingPagesTest, ThePruneAlwaysBox) {
  std::unique_ptr<CMOXLSheet> sheet = Start();
  CSettingPage& page = sheet->m_settingPage;
  ASSERT_TRUE(page.controls().prune_always);
  page.controls().prune_days = u"12";  // edited, not yet taken over
  page.controls().prune_always = false;
  page.OnPruneAlwaysClicked();
  EXPECT_EQ(page.m_nSpacePresent, 0);
  EXPECT_EQ(page.controls().space_present, u"0");
  EXPECT_FALSE(page.controls().space_present_enabled);
  EXPECT_EQ(page.controls().prune_days, u"90");
  page.controls().prune_always = true;
  page.OnPruneAlwaysClicked();
  EXPECT_TRUE(page.controls().space_present_enabled);
  EXPECT_EQ(page.controls().space_present, u"0");

  // A stored 0 starts with the box clear and the field disabled.
  CSettingPage fresh(sheet.get());
  test::FakePageView fresh_view;
  fresh.Create(&fresh_view);
  EXPECT_FALSE(fresh.controls().prune_always);
  EXPECT_FALSE(fresh.controls().space_present_enabled);
}

TEST_F(SettingPagesTest, ChangeSystemAccountTakesOnlyAProvenAccount) {
  fakes_.logon.accounts = {{u"backup", u"Secret1"}};
  std::unique_ptr<CMOXLSheet> sheet = Start();
  CSettingPage& page = sheet->m_settingPage;
  page.m_strUser = u"old";
  page.m_strPassword = u"oldpw";
  view_.account_tries = {{u"backup", u"x"}, {u"backup", u"y"}, {u"backup", u"z"}};
  page.OnChangeSystemAccount();
  EXPECT_EQ(page.m_strUser, u"old");
  EXPECT_EQ(view_.account_modes.back(), 0);
  EXPECT_EQ(view_.account_users.back(), u"old") << "preset from the page";

  view_.account_tries = {{u"backup", u"Secret1"}};
  page.OnChangeSystemAccount();
  EXPECT_EQ(page.m_strUser, u"backup");
  EXPECT_EQ(page.m_strPassword, u"Secret1");
}

}  // namespace
}  // namespace qvn
