// The sheet's settings record against the registry: the defaults and clamps
// a load applies, the bytes a save writes, the catalog files a changed
// destination deletes, the Run value, and that no password is kept in clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cipher/des_cipher.h"
#include "client/core/sheet.h"
#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/client_fakes.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::ReadStored;
using test::StoredValue;
using test::Utf16Bytes;

// The shift is done in 64 bits: 100 * kGiB is 107374182400, which does not fit in 32.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// gtest builds a new fixture object for each test, so a test begins with its own host, fakes and
// view and stores whatever record it needs itself.
class SettingsRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // E: needs a folder on the host besides its entry in the fake volume list below: Catalog()
    // creates real files there, while the drive list and the free space come from the fakes.
    host_.AddFolderDrive(u'E');
    // Catalog() names its file QVNIT.cat, so the machine has to carry the same name for the sheet
    // to find and delete that file.
    ASSERT_TRUE(platform::SetMachineFact("ComputerName", u"QVNIT"));
    // An entry holds the label, the free bytes and the total bytes. C: has the most room and yet
    // is not proposed as destination; D: and E: have the same 20 GiB free, which makes the tie
    // that FirstStartWithoutAKey checks.
    fakes_.volumes.drives[u'C'] = {u"System", 80 * kGiB, 100 * kGiB};
    fakes_.volumes.drives[u'D'] = {u"Data", 20 * kGiB, 40 * kGiB};
    // The empty label is what the destination list shows as "Local Disk (E:)".
    fakes_.volumes.drives[u'E'] = {u"", 20 * kGiB, 50 * kGiB};
  }

  // The mode is set before OnInitDialog, because the start-up work done there depends on it. The
  // sheet is handed a pointer to view_, so it has to be gone before the fixture is, and before
  // another Start resets the view; tests that start twice put the first sheet in a block of its
  // own.
  std::unique_ptr<CMOXLSheet> Start(int mode = START_AUTO) {
    auto sheet = std::make_unique<CMOXLSheet>(fakes_.services());
    sheet->StartMode = mode;
    sheet->SetMainWindow(true);
    // Drops what an earlier sheet of the same test left in the view.
    view_ = test::FakeSheetView();
    sheet->OnInitDialog(&view_);
    return sheet;
  }

  // Creates the key if it is missing, so a test can store values before any sheet has saved.
  // EXPECT is used because gtest's ASSERT macros return without a value and compile only in void
  // functions.
  static platform::RegKey Key() {
    platform::RegKey key;
    EXPECT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    return key;
  }
  // An empty text overwrites the value instead of removing it; the load test uses that to go back
  // to "no destination" between cases.
  static void StoreText(std::u16string_view name, std::u16string_view text) {
    EXPECT_EQ(WriteSettingsText(Key(), name, platform::REG_MULTI_SZ, text),
              platform::ERROR_SUCCESS);
  }
  static void StoreNumber(std::u16string_view name, uint32_t value) {
    EXPECT_EQ(WriteSettingsDword(Key(), name, value), platform::ERROR_SUCCESS);
  }
  // Opens the key without creating it, so a save that made no key fails here.
  static uint32_t Number(std::u16string_view name) {
    platform::RegKey key;
    EXPECT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
    return ReadSettingsDword(key, name);
  }

  // A catalog file of this computer under |destination| (a drive "X:").
  std::string Catalog(std::u16string_view destination) {
    // The returned path is the Linux one, which fs::exists can test directly; the registry and the
    // sheet use the "X:" form.
    const std::string folder =
        host_.LinuxPath(std::u16string(destination) + u"\\QVNImageBackup\\Catalog");
    // An existing folder is no error, which lets a test call Catalog() twice for one drive.
    fs::create_directories(folder);
    const std::string file = folder + "/QVNIT.cat";
    test::WriteFileBytes(file, "[LastBackup]\r\n");
    return file;
  }

  // Members are destroyed in reverse order, so the host outlives the fakes and the view.
  test::TempHost host_;
  test::FakeClientServices fakes_;
  test::FakeSheetView view_;
};

// Nothing is stored, so what the pages show comes from the defaults and from the fake volumes
// alone.
TEST_F(SettingsRecordTest, FirstStartWithoutAKey) {
  std::unique_ptr<CMOXLSheet> sheet = Start();
  const CSettingPage::Controls& general = sheet->m_settingPage.controls();
  EXPECT_EQ(general.frequency, 0) << "Never";
  EXPECT_EQ(general.maintain_time, 0) << "00:00";
  EXPECT_EQ(general.daily_prune_days, u"3");
  EXPECT_EQ(general.prune_days, u"90");
  EXPECT_EQ(general.space_present, u"80");
  EXPECT_TRUE(general.prune_always);
  EXPECT_TRUE(general.space_present_enabled);

  const CSourcePage::Controls& source = sheet->m_sourcePage.controls();
  ASSERT_EQ(source.rows.size(), 3u);
  EXPECT_TRUE(source.custom);
  EXPECT_TRUE(source.rows[0].checked) << "the system volume is proposed";
  EXPECT_EQ(source.rows[0].status, u"System");
  EXPECT_FALSE(source.rows[1].checked);
  // A source is stored as the bare letter, while a destination keeps its colon ("E:").
  EXPECT_EQ(sheet->m_sourcePage.m_strSource, u"C");

  const CDestPage::Controls& destination = sheet->m_destPage.controls();
  EXPECT_TRUE(destination.local);
  EXPECT_EQ(destination.selection, 2) << "D: and E: tie, the later wins; C: counts as full";
  EXPECT_EQ(destination.drives[2].label, u"Local Disk (E:)");
  EXPECT_EQ(destination.free_space, u"E: Free space: 20.0 GB");
}

// The limits are tested on both sides: 10000 days is kept and 10001 falls back to the default, and
// 100 percent is kept while 101 becomes 80. An out-of-range value goes to the default, not to the
// nearest limit.
TEST_F(SettingsRecordTest, LoadAppliesTheClientDefaultsAndClamps) {
  const struct {
    std::u16string_view value;
    uint32_t stored;
    // Whether "E:" or an empty text is stored beside the number. It decides two cases: a space
    // value of 0 is kept with a destination but read as 80 without one, and a frequency of 4
    // becomes 0 without one.
    bool destination;
    int shown;
  } cases[] = {
      {kDailyPruneDaysValue, 0, true, 3},
      {kDailyPruneDaysValue, 10001, true, 3},
      {kDailyPruneDaysValue, 10000, true, 10000},
      {kPruneDaysValue, 0, true, 90},
      {kPruneDaysValue, 10001, true, 90},
      {kSpacePresentValue, 101, true, 80},
      {kSpacePresentValue, 100, true, 100},
      {kSpacePresentValue, 0, true, 0},
      {kSpacePresentValue, 0, false, 80},
      {kFrequencyValue, 4, false, 0},
      {kFrequencyValue, 4, true, 4},
  };
  // The cases share one registry, so numbers of earlier cases remain. That does not disturb a
  // case, because it rewrites the destination and its own number and compares just that number.
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.value) + " " + std::to_string(c.stored) +
                 (c.destination ? " with a destination" : ""));
    StoreText(kDestinationValue, c.destination ? u"E:" : u"");
    StoreNumber(c.value, c.stored);
    // The constructor alone loads the record; without OnInitDialog the members are compared as
    // loaded, before any page shows them.
    CMOXLSheet sheet(fakes_.services());
    const CSettingPage& page = sheet.m_settingPage;
    // Picks the member that belongs to the stored value; the last branch serves kFrequencyValue.
    const int shown = c.value == kDailyPruneDaysValue ? page.m_nDailyPruneDays
                      : c.value == kPruneDaysValue    ? page.m_nPruneDays
                      : c.value == kSpacePresentValue ? page.m_nSpacePresent
                                                      : page.m_nFrequency;
    EXPECT_EQ(shown, c.shown);
  }
}

// Texts read into buffers exactly as large as their limit end inside them.
TEST_F(SettingsRecordTest, TextsWithoutTerminatorEndInsideTheirBuffers) {
  // 512 bytes are 256 UTF-16 units of 0x7878 with no zero among them. The load gives 255 units,
  // the last place being needed for the terminator. The bytes are written raw, so that no helper
  // can add a terminator.
  const std::vector<uint8_t> bytes(512, 'x');
  ASSERT_EQ(platform::RegSetValueEx(Key(), kDestinationValue, platform::REG_MULTI_SZ, bytes),
            platform::ERROR_SUCCESS);
  std::array<uint8_t, kStoredPasswordBytes> stored{};
  stored.fill('y');
  // Enciphered in place first, so that the load's deciphering gives back the 'y' bytes, again
  // without a zero: 127 units of 0x7979.
  EncipherPassword(stored);
  ASSERT_EQ(WriteStoredPassword(Key(), kRemotePasswordValue, stored), platform::ERROR_SUCCESS);
  CMOXLSheet sheet(fakes_.services());
  EXPECT_EQ(sheet.m_destPage.m_strDestination, std::u16string(255, u'\u7878'));
  EXPECT_EQ(sheet.m_destPage.m_strRemotePassword, std::u16string(127, u'\u7979'));
}

// Start finds no record and proposes E: and C, so the expected texts are those proposals. The
// remote user is set although the destination is local, and has to come out empty.
TEST_F(SettingsRecordTest, SaveWritesEveryValueInItsStoredForm) {
  std::unique_ptr<CMOXLSheet> sheet = Start();
  sheet->m_settingPage.m_strUser = u"QVNIT\\backup";
  sheet->m_destPage.m_strRemoteUser = u"ignored for a local store";
  sheet->OnSaveSettings();

  // The terminator is added as a character because a literal converted to a string loses its own.
  // An empty account or password is stored as no bytes at all, not as a lone terminator. Numbers
  // are four bytes, lowest first.
  const struct {
    std::u16string_view name;
    uint32_t type;
    std::vector<uint8_t> bytes;
  } expected[] = {
      {kDestinationValue, platform::REG_MULTI_SZ, Utf16Bytes(std::u16string(u"E:") + u'\0')},
      {kSourceValue, platform::REG_MULTI_SZ, Utf16Bytes(std::u16string(u"C") + u'\0')},
      {kUsernameValue, platform::REG_BINARY, Utf16Bytes(std::u16string(u"QVNIT\\backup") + u'\0')},
      {kPasswordValue, platform::REG_BINARY, {}},
      {kRemoteUsernameValue, platform::REG_BINARY, {}},
      {kRemotePasswordValue, platform::REG_BINARY, {}},
      {kFrequencyValue, platform::REG_DWORD, {0, 0, 0, 0}},
      {kMaintainTimeValue, platform::REG_DWORD, {0, 0, 0, 0}},
      {kDailyPruneDaysValue, platform::REG_DWORD, {3, 0, 0, 0}},
      {kPruneDaysValue, platform::REG_DWORD, {90, 0, 0, 0}},
      {kSpacePresentValue, platform::REG_DWORD, {80, 0, 0, 0}},
      {kIncludeDestValue, platform::REG_DWORD, {0, 0, 0, 0}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(platform::ToUtf8(e.name));
    const StoredValue stored = ReadStored(e.name);
    // The result is checked before the bytes, so that a missing value cannot pass for one stored
    // empty.
    ASSERT_EQ(stored.result, platform::ERROR_SUCCESS);
    EXPECT_EQ(stored.type, e.type);
    EXPECT_EQ(stored.bytes, e.bytes);
  }
  // Three units of two bytes: 'E', ':' and one zero. The second zero that usually closes a
  // REG_MULTI_SZ list is not written.
  EXPECT_EQ(ReadStored(kDestinationValue).bytes.size(), 6u);
}

// Passwords store only their enciphered blocks and read back the same; a
// share destination keeps its account, whole.
TEST_F(SettingsRecordTest, PasswordsAndTheShareAccountRoundTrip) {
  // The lengths lie around the block size, four UTF-16 units in 8 bytes, and around the limit of
  // 127: 4 fills one block, 5 needs a second, and 140 is cut.
  for (size_t chars : {0, 4, 5, 127, 140}) {
    SCOPED_TRACE(chars);
    std::u16string plain;
    for (size_t i = 0; i < chars; ++i) plain.push_back(static_cast<char16_t>(u'a' + i % 26));
    {
      // The saving sheet ends with this block, so the values checked below can only come from the
      // registry.
      std::unique_ptr<CMOXLSheet> sheet = Start();
      sheet->m_settingPage.m_strPassword = plain;
      sheet->m_destPage.OnRemote();
      sheet->m_destPage.controls().share_path = u"\\\\server\\store";
      sheet->m_destPage.m_strRemoteUser = u"shareuser";
      // The extra "!" keeps the two passwords apart, so storing one in the other's place would
      // show. With 127 letters it is the 128th unit and is cut off again.
      sheet->m_destPage.m_strRemotePassword = plain + u"!";
      sheet->OnSaveSettings();
    }
    const size_t stored_chars = std::min<size_t>(chars, 127);
    // Rounds up to whole blocks: 0 letters give 0 bytes, 4 give 8, 5 give 8 * (8 / 4) = 16, and
    // 127 give 8 * (130 / 4) = 256. A text of 140 is cut first and also gives 256.
    EXPECT_EQ(ReadStored(kPasswordValue).bytes.size(), 8 * ((stored_chars + 3) / 4));
    CMOXLSheet loaded(fakes_.services());
    EXPECT_EQ(loaded.m_settingPage.m_strPassword, plain.substr(0, 127));
    EXPECT_EQ(loaded.m_destPage.m_strDestination, u"\\\\server\\store");
    EXPECT_EQ(loaded.m_destPage.m_strRemoteUser, u"shareuser");
    EXPECT_EQ(loaded.m_destPage.m_strRemotePassword, (plain + u"!").substr(0, 127));
  }
}

// Both files exist before the sheet starts, so their absence afterwards is the work of the save.
// The old drive's catalog goes as well as the new one's.
TEST_F(SettingsRecordTest, AChangedDestinationDeletesTheCatalogsUnderBoth) {
  StoreText(kDestinationValue, u"D:");
  const std::string old_catalog = Catalog(u"D:");
  const std::string new_catalog = Catalog(u"E:");
  std::unique_ptr<CMOXLSheet> sheet = Start();
  ASSERT_EQ(sheet->m_destPage.controls().selection, 1) << "the stored D:";
  sheet->m_destPage.OnDriveSelected(2);
  sheet->OnSaveSettings();
  EXPECT_FALSE(fs::exists(old_catalog));
  EXPECT_FALSE(fs::exists(new_catalog));
  EXPECT_EQ(ReadStored(kDestinationValue).bytes, Utf16Bytes(std::u16string(u"E:") + u'\0'));
}

// The comparison with the stored text ignores case, so "D:" counts as unchanged: neither the value
// is written nor the catalog deleted. The drive list does distinguish case, which is why "d:"
// appears as a share path.
TEST_F(SettingsRecordTest, ADestinationChangedOnlyInCaseIsNotRewritten) {
  StoreText(kDestinationValue, u"d:");
  const std::string catalog = Catalog(u"D:");
  std::unique_ptr<CMOXLSheet> sheet = Start();
  ASSERT_TRUE(sheet->m_destPage.controls().remote) << "\"d:\" names no listed drive";
  ASSERT_EQ(sheet->m_destPage.controls().share_path, u"d:");
  sheet->m_destPage.controls().share_path = u"D:";
  sheet->OnSaveSettings();
  EXPECT_TRUE(fs::exists(catalog));
  EXPECT_EQ(ReadStored(kDestinationValue).bytes, Utf16Bytes(std::u16string(u"d:") + u'\0'));
}

// The first destination: the old one is empty and names no catalog, not
// "\QVNImageBackup\Catalog\QVNIT.cat" on the current drive.
TEST_F(SettingsRecordTest, AnEmptyDestinationNamesNoCatalog) {
  // The path without a drive would be resolved against the current drive, so a second catalog is
  // placed there to show whether it was touched.
  const std::u16string current = platform::GetCurrentDirectory();
  ASSERT_GE(current.size(), 2u);
  const std::string on_current_drive = Catalog(current.substr(0, 2));
  const std::string new_catalog = Catalog(u"E:");
  std::unique_ptr<CMOXLSheet> sheet = Start();
  sheet->OnSaveSettings();
  EXPECT_EQ(ReadStored(kDestinationValue).bytes, Utf16Bytes(std::u16string(u"E:") + u'\0'));
  EXPECT_FALSE(fs::exists(new_catalog));
  // If the host's current directory is on E:, both paths name the same file, which the save
  // rightly deletes; the check applies to other drives.
  if (current.substr(0, 2) != u"E:") {
    EXPECT_TRUE(fs::exists(on_current_drive));
  }

  // Clearing the destination again (an empty share path) deletes only E:'s.
  const std::string again = Catalog(u"E:");
  // The first save deleted E:'s catalog, so it was written anew above; otherwise its absence below
  // would prove nothing. The old destination is now "E:" and the new one is empty.
  sheet->m_destPage.OnRemote();
  sheet->m_destPage.controls().share_path.clear();
  sheet->OnSaveSettings();
  EXPECT_FALSE(fs::exists(again));
  if (current.substr(0, 2) != u"E:") {
    EXPECT_TRUE(fs::exists(on_current_drive));
  }
}

// The replacement of 0 by 3 and 90 happens on the way to the registry and is not copied back into
// the fields.
TEST_F(SettingsRecordTest, ZeroDaysAreStoredAsTheDefaultWhileThePageShowsZero) {
  std::unique_ptr<CMOXLSheet> sheet = Start();
  // With no destination stored the sheet does not start on this page, so it is selected before its
  // fields are edited.
  sheet->SelectPage(kGeneralPage);
  sheet->m_settingPage.controls().daily_prune_days = u"0";
  sheet->m_settingPage.controls().prune_days = u"0";
  sheet->PressOk();
  EXPECT_EQ(Number(kDailyPruneDaysValue), 3u);
  EXPECT_EQ(Number(kPruneDaysValue), 90u);
  EXPECT_EQ(sheet->m_settingPage.controls().daily_prune_days, u"0");
  EXPECT_EQ(sheet->m_settingPage.controls().prune_days, u"0");
}

// Going back to custom does not restore the "C" proposed at the start: the source is then empty
// and stored as one terminator, two bytes.
TEST_F(SettingsRecordTest, FullServerStoresAStarAndCustomAfterItNothing) {
  std::unique_ptr<CMOXLSheet> sheet = Start();
  sheet->m_sourcePage.OnFullServer();
  sheet->OnSaveSettings();
  EXPECT_EQ(ReadStored(kSourceValue).bytes, Utf16Bytes(std::u16string(u"*") + u'\0'));
  sheet->m_sourcePage.OnCustom();
  sheet->OnSaveSettings();
  // The count constructor is needed because a string built from a literal would stop at the zero
  // and be empty.
  EXPECT_EQ(ReadStored(kSourceValue).bytes, Utf16Bytes(std::u16string(1, u'\0')));
}

// The Run value is the program's path in quotes: a blank in "Program Files"
// cannot start "C:\Program". Unchecked, an existing value stays.
TEST_F(SettingsRecordTest, RunValueIsTheQuotedProgramPath) {
  // The value is prepared by hand with another program and an argument, so that a save which
  // rewrote or removed it would show.
  platform::RegKey run;
  ASSERT_EQ(platform::RegCreateKeyEx(kRunRoot, kRunKeyPath, platform::KEY_ALL_ACCESS, &run),
            platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetString(run, kRunValueName, u"\"C:\\old.exe\" auto"),
            platform::ERROR_SUCCESS);
  // A normal start is the mode that offers the run option. It begins unchecked, so this first save
  // has to leave the old value alone.
  std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
  sheet->OnSaveSettings();
  EXPECT_EQ(ReadStored(kRunRoot, kRunKeyPath, kRunValueName).bytes,
            Utf16Bytes(std::u16string(u"\"C:\\old.exe\" auto") + u'\0'));

  sheet->m_settingPage.controls().run_option = true;
  sheet->OnSaveSettings();
  const std::u16string program = platform::GetModuleFileName();
  // A precondition: without a blank in the path the quotes would make no difference to this test.
  ASSERT_NE(program.find(u' '), std::u16string::npos) << "the program folder holds a blank";
  const StoredValue stored = ReadStored(kRunRoot, kRunKeyPath, kRunValueName);
  EXPECT_EQ(stored.type, platform::REG_SZ);
  EXPECT_EQ(stored.bytes, Utf16Bytes(u"\"" + program + u"\"" + u'\0'));
}

// A stored number outside its list shows no selection and is saved as it
// was, never as the -1 of the empty selection; a choice replaces it.
TEST_F(SettingsRecordTest, ANumberOutsideItsListIsKeptUntilChosen) {
  // The destination has to be there, because without one the load turns the frequency into 0 and
  // the 12 would be lost before the page is shown.
  StoreText(kDestinationValue, u"E:");
  StoreNumber(kFrequencyValue, 12);
  StoreNumber(kMaintainTimeValue, 60);
  std::unique_ptr<CMOXLSheet> sheet = Start();
  // Written as a DWORD, this -1 would be 4294967295, so the save has to take the number from the
  // loaded value instead.
  EXPECT_EQ(sheet->m_settingPage.controls().frequency, -1);
  EXPECT_EQ(sheet->m_settingPage.controls().maintain_time, -1);
  sheet->SelectPage(kGeneralPage);
  sheet->PressOk();
  EXPECT_EQ(Number(kFrequencyValue), 12u);
  EXPECT_EQ(Number(kMaintainTimeValue), 60u);

  // Entries 3 and 47 are in their lists, so from here the selection counts and replaces the kept
  // 12 and 60.
  sheet->m_settingPage.controls().frequency = 3;
  sheet->m_settingPage.controls().maintain_time = 47;
  sheet->PressOk();
  EXPECT_EQ(Number(kFrequencyValue), 3u);
  EXPECT_EQ(Number(kMaintainTimeValue), 47u);
}

// No drive qualifies: the free-space text names none, and a local save keeps
// the destination as it was.
TEST_F(SettingsRecordTest, WithNoQualifyingDriveALocalSaveKeepsTheDestination) {
  // Cleared before Start, since the drive list is built while the sheet starts.
  fakes_.volumes.drives.clear();
  {
    std::unique_ptr<CMOXLSheet> sheet = Start();
    EXPECT_TRUE(sheet->m_destPage.controls().local);
    EXPECT_EQ(sheet->m_destPage.controls().free_space, u"Free space: ");
    sheet->OnSaveSettings();
    EXPECT_EQ(ReadStored(kDestinationValue).result, platform::ERROR_FILE_NOT_FOUND)
        << "nothing to write: it was empty and stays so";
  }
  // With no drive listed, even a proper "D:" matches none and is shown as a share path. OnLocal
  // then finds nothing to select, and the save must not take that for an empty destination.
  StoreText(kDestinationValue, u"D:");
  std::unique_ptr<CMOXLSheet> sheet = Start();
  ASSERT_TRUE(sheet->m_destPage.controls().remote);
  sheet->m_destPage.OnLocal();
  sheet->OnSaveSettings();
  EXPECT_EQ(ReadStored(kDestinationValue).bytes, Utf16Bytes(std::u16string(u"D:") + u'\0'));
}

// Neither password is found in clear in any file of the host after a save.
TEST_F(SettingsRecordTest, NoPasswordIsStoredInClear) {
  // Two different texts, so that a hit tells which of the two passwords was written.
  const std::u16string account = u"Acct-Pass-7391";
  const std::u16string share = u"Share-Pass-5521";
  {
    std::unique_ptr<CMOXLSheet> sheet = Start();
    sheet->m_settingPage.m_strPassword = account;
    sheet->m_destPage.OnRemote();
    sheet->m_destPage.controls().share_path = u"\\\\server\\store";
    sheet->m_destPage.m_strRemotePassword = share;
    sheet->OnSaveSettings();
  }
  platform::ResetHostForTest();  // the databases closed and checkpointed
  for (const std::u16string& secret : {account, share}) {
    // Searched as UTF-16, the form in which texts are stored in the registry, and as UTF-8, the
    // form another file might hold.
    const std::vector<uint8_t> wide = Utf16Bytes(secret);
    const std::string utf16(wide.begin(), wide.end());
    const std::string utf8 = platform::ToUtf8(secret);
    for (const auto& e : fs::recursive_directory_iterator(host_.root())) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = test::ReadFileBytes(e.path().string());
      EXPECT_EQ(bytes.find(utf16), std::string::npos) << e.path();
      EXPECT_EQ(bytes.find(utf8), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace qvn
