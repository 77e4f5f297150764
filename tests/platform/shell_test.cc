// The shell: the namespace the folder browser shows, the browse protocol
// with a scripted window, the opener's records, and the restart request.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so every test starts from its own TempHost with this
// small tree on C: and a labelled D:.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string c = host_.LinuxPath(u"C:\\");
    fs::create_directories(c + "/Store/RecoveryPoint");
    fs::create_directories(c + "/apps");
    fs::create_directories(c + "/Hidden");
    qvn::test::WriteFileBytes(c + "/Store/b.qvn", "x");
    qvn::test::WriteFileBytes(c + "/Store/A.vhd", "x");
    qvn::test::WriteFileBytes(c + "/QVNDR.inf", "x");
    // One folder and one file in the root of C: are hidden, so a listing of it that asks for files
    // too must still show just apps and Store.
    ASSERT_TRUE(SetFileAttributes(u"C:\\Hidden", FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetFileAttributes(u"C:\\QVNDR.inf", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    DriveEntry d = *FindDrive(u'D');
    d.label = u"Backup";
    ASSERT_TRUE(SetDrive(d));
  }

  // Keeps the order of the entries, so comparing its result checks the sorting as well as the
  // contents.
  static std::vector<std::u16string> Names(const std::vector<ShellEntry>& entries) {
    std::vector<std::u16string> names;
    for (const ShellEntry& e : entries) names.push_back(e.display_name);
    return names;
  }

  qvn::test::TempHost host_;
};

TEST_F(ShellTest, TheNamespaceListsDrivesThenFoldersThenFiles) {
  const std::vector<ShellEntry> drives = ListShellChildren({}, false);
  EXPECT_EQ(Names(drives), (std::vector<std::u16string>{u"Local Disk (C:)", u"Backup (D:)"}));
  EXPECT_EQ(drives[1].item.path, u"D:\\");
  EXPECT_TRUE(drives[1].folder);

  // Hidden entries are left out; folders come first, each group by name.
  EXPECT_EQ(Names(ListShellChildren({u"C:\\"}, true)),
            (std::vector<std::u16string>{u"apps", u"Store"}));
  // RecoveryPoint comes first because it is a folder, though by name alone it would sort after
  // A.vhd and b.qvn.
  const std::vector<ShellEntry> store = ListShellChildren({u"C:\\Store"}, true);
  EXPECT_EQ(Names(store), (std::vector<std::u16string>{u"RecoveryPoint", u"A.vhd", u"b.qvn"}));
  EXPECT_EQ(store[1].item.path, u"C:\\Store\\A.vhd");
  EXPECT_FALSE(store[1].folder);
  EXPECT_EQ(Names(ListShellChildren({u"C:\\Store"}, false)),
            (std::vector<std::u16string>{u"RecoveryPoint"}));
  EXPECT_TRUE(ListShellChildren({u"C:\\nothing"}, true).empty());

  // A path is spelled as the file system spells it, down from My Computer.
  const auto items = ShellItemsDownTo(u"c:\\STORE\\recoverypoint\\");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<ItemIdList>{
                        {u""}, {u"C:\\"}, {u"C:\\Store"}, {u"C:\\Store\\RecoveryPoint"}}));
  // A missing last folder, a letter with no drive and a network path each give no chain at all,
  // not the part that could be resolved.
  EXPECT_FALSE(ShellItemsDownTo(u"C:\\Store\\missing"));
  EXPECT_FALSE(ShellItemsDownTo(u"Q:\\"));
  EXPECT_FALSE(ShellItemsDownTo(u"\\\\server\\share"));
  EXPECT_EQ(ShellDisplayName({u""}), u"My Computer");
}

TEST_F(ShellTest, ABrowseRunsItsCallbackAndChoosesOnlyWhileOkIsEnabled) {
  ShellFolder desktop;
  ASSERT_TRUE(SHGetDesktopFolder(&desktop));
  // Starts with a junk path, so is_computer() below can hold only if ParseDisplayName replaced it.
  ItemIdList root{u"x"};
  ASSERT_TRUE(desktop.ParseDisplayName(kMyComputerParseName, &root));
  EXPECT_TRUE(root.is_computer());

  std::vector<std::pair<uint32_t, std::u16string>> calls;
  std::array<char16_t, kShellPathUnits> display{};
  BrowseInfo info;
  info.root = root;
  info.display_name = display;
  info.title = u"Pick";
  info.flags = BIF_BROWSEINCLUDEFILES;
  info.callback = [&calls](BrowseWindow& window, uint32_t message, const ItemIdList* item) {
    // The first message carries no item, so the null pointer is logged as a dash; a selection
    // message brings the item selected.
    calls.emplace_back(message, item != nullptr ? item->path : u"-");
    if (message == BFFM_INITIALIZED) {
      window.SetSelection(u"C:\\Store");  // reported as a selection change
      // C:\Store does not end in .qvn, so its selection message asks for OK to be off as well, and
      // the window opens with OK disabled.
      window.EnableOk(false);
    } else {
      // This suffix test is case-sensitive, yet the scripted B.QVN turns OK on: the item arrives
      // in the file system's spelling, b.qvn.
      window.EnableOk(item->path.ends_with(u".qvn"));
    }
    return 0;
  };

  {
    qvn::test::ScriptedBrowser browser;
    // Each browse takes the next entry: the first picks A.vhd and finds OK refused, the second
    // picks b.qvn and gets it, the third cancels.
    browser.script = {{{u"C:\\Store\\A.vhd"}}, {{u"c:\\store\\B.QVN"}}, {{}, true}};
    EXPECT_FALSE(SHBrowseForFolder(info)) << "OK was disabled";
    EXPECT_TRUE(browser.shown[0].ok_refused);
    const std::optional<ItemIdList> chosen = SHBrowseForFolder(info);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, u"C:\\Store\\b.qvn");
    EXPECT_EQ(std::u16string(display.data()), u"b.qvn");
    EXPECT_FALSE(SHBrowseForFolder(info)) << "cancelled";
    EXPECT_EQ(browser.shown[1].selected, u"C:\\Store");
    EXPECT_FALSE(browser.shown[1].ok_at_open);
    EXPECT_EQ(browser.shown[1].ok_after_select, std::vector<bool>{true});
    EXPECT_EQ(browser.shown[1].title, u"Pick");
  }
  // Ends the test here if calls are missing, since the lines below index into the vector.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<uint32_t, std::u16string>{BFFM_INITIALIZED, u"-"}));
  EXPECT_EQ(calls[1], (std::pair<uint32_t, std::u16string>{BFFM_SELCHANGED, u"C:\\Store"}));

  std::array<char16_t, kShellPathUnits> path{};
  EXPECT_FALSE(SHGetPathFromIDList({}, path));
  EXPECT_EQ(path[0], 0);
  EXPECT_FALSE(SHBrowseForFolder(info)) << "no browser installed: as cancelled";

  // The fault lasts until the end of the test, so it comes after the calls that need a working
  // desktop folder.
  const ScopedFault fault(FaultCall::kShellFolder, u"", ERROR_NOT_READY);
  EXPECT_FALSE(SHGetDesktopFolder(&desktop));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
}

TEST_F(ShellTest, TheOpenerAndTheRestartAreRecordedByTheHost) {
  ASSERT_TRUE(SetMachineFact("ShellOpener", u""));
  EXPECT_EQ(ShellExecute(nullptr, u"open", u"https://example.invalid/kit", u"", u"", SW_SHOWNORMAL),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ShellExecute(nullptr, u"print", u"C:\\a.txt", u"", u"", SW_SHOWNORMAL), SE_ERR_NOASSOC);
  ASSERT_TRUE(SetMachineFact("ShellOpener", u"/bin/true"));
  // ShellExecute puts errors and success into one number: a value above 32 means success, so the
  // two codes expected above are failures.
  EXPECT_GT(ShellExecute(nullptr, u"open", u"https://example.invalid/kit", u"", u"", SW_SHOWNORMAL),
            32);
  const std::vector<ShellRequest> requests = ListShellRequests();
  // All three requests are listed, the two that failed as well. Restart requests differ: a refused
  // one leaves no record.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].verb, u"open");
  EXPECT_EQ(requests[0].file, u"https://example.invalid/kit");
  EXPECT_EQ(requests[0].show, SW_SHOWNORMAL);
  EXPECT_EQ(requests[1].verb, u"print");

  // The last two arguments are force-close and then reboot; the record checked below would show it
  // if the two were swapped.
  EXPECT_TRUE(InitiateSystemShutdown(u"127.0.0.1", u"", 0, false, true));
  {
    const ScopedFault fault(FaultCall::kShutdown, u"", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(InitiateSystemShutdown(u"127.0.0.1", u"", 0, false, true));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  const std::vector<ShutdownRequest> restarts = ListShutdownRequests();
  ASSERT_EQ(restarts.size(), 1u) << "a failed request is not recorded";
  EXPECT_EQ(restarts[0].machine, u"127.0.0.1");
  EXPECT_TRUE(restarts[0].reboot);
  EXPECT_FALSE(restarts[0].force_apps_closed);
  EXPECT_EQ(restarts[0].timeout, 0u);
}

}  // namespace
}  // namespace platform
