// Recovery point browsing: the root a browse pre-selects (a share store
// connected at a free letter first), which choices each kind lets OK take,
// and where the window stands, run through the scripted browser.
#include "client/core/browse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Store, fixed tail and computer name, closed by a backslash: the form OpenRecoveryPointRoot
// leaves in Path. The browser reports its selection without that last backslash.
constexpr std::u16string_view kRoot = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\";

class BrowseTest : public ::testing::Test {
 protected:
  // An ASSERT_ needs a void function and leaves only this helper when it fails; the calling test
  // goes on.
  static void Store(std::u16string_view name, std::u16string_view text) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsText(key, name, platform::REG_BINARY, text), platform::ERROR_SUCCESS);
  }
  // The password has its own writer, WritePlainPassword, while share and user are stored as plain
  // settings text.
  static void StoreShare(std::u16string_view share, std::u16string_view user,
                         std::u16string_view password) {
    Store(kDestinationValue, share);
    Store(kRemoteUsernameValue, user);
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WritePlainPassword(key, kRemotePasswordValue, password), platform::ERROR_SUCCESS);
  }
  // Starts from a fresh context each time, so nothing of an earlier browse carries over. When the
  // store is a share, the call may connect a drive, and the test has to disconnect it before it
  // expects the same letter again.
  static BrowseContext Opened(uint32_t kind = BROWSE_RESTORE) {
    BrowseContext context;
    context.Kind = kind;
    OpenRecoveryPointRoot(&context);
    return context;
  }
  static std::u16string PathOf(const BrowseContext& context) {
    return std::u16string(SettingsText(context.Path));
  }
  // Runs one scripted browse of |kind| with the cursor at (800, 600).
  static bool Browse(uint32_t kind, uint32_t flags, std::u16string* chosen) {
    BrowseContext context;
    context.Kind = kind;
    context.Cursor = {800, 600};
    // Select Path gets no recovery point root, so its Path stays empty and nothing is
    // pre-selected.
    if (kind != BROWSE_SELECT_PATH) OpenRecoveryPointRoot(&context);
    platform::ItemIdList root;
    EXPECT_TRUE(GetBrowseRoot(&root));
    std::array<char16_t, kBrowsePathUnits> path{};
    const bool ok = RunBrowse(nullptr, root, context, kRecoveryPointInstruction, flags, path);
    *chosen = std::u16string(SettingsText(path));
    return ok;
  }

  test::TempHost host_;
};

TEST_F(BrowseTest, ALocalStoreGivesTheComputersRecoveryPointRoot) {
  EXPECT_EQ(PathOf(Opened()), u"") << "no settings key";
  Store(kDestinationValue, u"");
  EXPECT_EQ(PathOf(Opened()), u"") << "no store configured";

  Store(kDestinationValue, u"D:");
  const BrowseContext context = Opened();
  EXPECT_EQ(PathOf(context), kRoot);
  EXPECT_EQ(context.Mapped, 0u);

  // A name of 64 characters needs 65 units with its terminator and does not fit. The root then
  // ends after "RecoveryPoint\" with no computer folder, instead of carrying a cut name.
  ASSERT_TRUE(platform::SetMachineFact("ComputerName", std::u16string(64, u'N')));
  EXPECT_EQ(PathOf(Opened()), u"D:\\QVNImageBackup\\RecoveryPoint\\")
      << "no computer name that fits its 64-character buffer";
}

// The value fills Path to its last unit: it stays terminated, and every
// append stays within its 512 units.
TEST_F(BrowseTest, ADestinationThatFillsThePathBufferStaysInsideIt) {
  const struct {
    size_t length;
    // The tail has 30 units and "QVNHOST\" has 8, so each length overflows the 511 usable units.
    // With 490, 21 units of the tail still fit; with 511 and 512, nothing of it does, and 512 also
    // loses the destination's own last unit.
    bool terminated;  // the stored value ends with a zero unit
  } cases[] = {{512, false}, {511, true}, {490, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::u16string destination = u"D:";
    destination.resize(c.length, u'x');
    // The value is built byte by byte, low byte first, and written raw, so that the test alone
    // decides whether a terminator is stored.
    std::vector<uint8_t> bytes;
    for (char16_t u : destination) {
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    if (c.terminated) bytes.insert(bytes.end(), {0, 0});
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, kDestinationValue, platform::REG_MULTI_SZ, bytes),
              platform::ERROR_SUCCESS);
    const BrowseContext context = Opened();
    // The last unit has to be zero even for the 512-unit value that brings no terminator, or
    // reading Path as text would run past the buffer.
    EXPECT_EQ(context.Path.back(), 0);
    const std::u16string path = PathOf(context);
    ASSERT_EQ(path.size(), std::min<size_t>(511, c.length + kRecoveryPointRootTail.size() + 8));
    EXPECT_EQ(path,
              (destination + std::u16string(kRecoveryPointRootTail) + u"QVNHOST\\").substr(0, 511));
  }
}

TEST_F(BrowseTest, AShareStoreIsConnectedAtTheFirstFreeLetterFromZ) {
  host_.InstallPrograms();
  const std::string folder = host_.root() + "/shares/store";
  // The whole tree down to the computer's folder exists in the share, because the attributes of
  // the finished path are read through the mapped drive below.
  fs::create_directories(folder + "/QVNImageBackup/RecoveryPoint/QVNHOST");
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", folder, u"backup", u"Pa55word"));
  (void)host_.AddFolderDrive(u'Z');
  StoreShare(u"\\\\FILER\\Store", u"backup", u"Pa55word");

  // Z: is already a folder drive, so the search that starts there goes on to Y:.
  const BrowseContext context = Opened();
  EXPECT_EQ(context.Mapped, 1u);
  EXPECT_EQ(PathOf(context), u"Y:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\");
  EXPECT_EQ(platform::GetDriveType(u"Y:\\"), platform::DRIVE_REMOTE);
  EXPECT_NE(platform::GetFileAttributes(PathOf(context)), platform::INVALID_FILE_ATTRIBUTES);

  // The context carries what is needed to undo the mapping. The removal is seen twice: the letter
  // has no root any more, and the command log holds the "net use" call.
  DeleteBrowseMapping(context);
  EXPECT_EQ(platform::GetDriveType(u"Y:\\"), platform::DRIVE_NO_ROOT_DIR);
  EXPECT_NE(test::ReadFileBytes(host_.root() + "/commands.log").find("net use Y: /delete"),
            std::string::npos);

  // An empty stored password connects with an empty password.
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Open", folder, u"guest", u""));
  StoreShare(u"\\\\FILER\\Open", u"guest", u"");
  // The context is dropped here, so DeleteBrowseMapping cannot be used; the connection is
  // cancelled by hand below to free Y: for the next case.
  EXPECT_EQ(Opened().Mapped, 1u);
  EXPECT_EQ(platform::GetDriveType(u"Y:\\"), platform::DRIVE_REMOTE);
  ASSERT_EQ(platform::WNetCancelConnection2(u"Y:", 0, true), platform::NO_ERROR);

  // A connection that fails still names the letter; the mapping is marked.
  StoreShare(u"\\\\FILER\\Store", u"backup", u"wrong");
  const BrowseContext refused = Opened();
  // Mapped says that a letter was taken for this browse, not that the connection works: here it is
  // 1 while Y: has no root.
  EXPECT_EQ(refused.Mapped, 1u);
  EXPECT_EQ(PathOf(refused), u"Y:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\");
  EXPECT_EQ(platform::GetDriveType(u"Y:\\"), platform::DRIVE_NO_ROOT_DIR);

  // No letter free from C: to Z:: the share form stays, nothing is mapped.
  for (char16_t letter = u'E'; letter <= u'Y'; ++letter) (void)host_.AddFolderDrive(letter);
  StoreShare(u"\\\\FILER\\Store", u"backup", u"Pa55word");
  // Z: was taken at the start and the loop takes E: to Y:, so the search finds nothing. Path then
  // keeps the UNC form with the same tail appended, and Mapped stays 0, which leaves no connection
  // to undo.
  const BrowseContext full = Opened();
  EXPECT_EQ(full.Mapped, 0u);
  EXPECT_EQ(PathOf(full), u"\\\\FILER\\Store\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\");
  EXPECT_TRUE(platform::ListConnections().empty());
}

// The answer depends on kind and text alone, so no host is set up and none of these paths exists.
// Mount wants a name before an ending .qvn or .vhd, in either case. The restore kinds look at the
// part after the last backslash: it has to begin with "Backup " or "Custom - ", spaces included,
// so "Backups" and "Custom -a" fail. Select Path takes even an empty text.
TEST(BrowseChoiceTest, WhatEachKindLetsOkChoose) {
  const struct {
    uint32_t kind;
    std::u16string_view path;
    bool ok;
  } cases[] = {
      {BROWSE_MOUNT, u"D:\\P\\C.QVN", true},
      {BROWSE_MOUNT, u"D:\\P\\backup.vhd", true},
      {BROWSE_MOUNT, u"D:\\P\\Backup 2010-05-01 120000", false},
      {BROWSE_MOUNT, u"D:\\P\\C.qvn.new", false},
      {BROWSE_MOUNT, u".qvn", false},
      {BROWSE_MOUNT, u"a.qvn", true},
      {BROWSE_MOUNT, u"", false},
      {BROWSE_RESTORE, u"D:\\RecoveryPoint\\HOST\\Backup 2010-05-01 120000", true},
      {BROWSE_RESTORE, u"D:\\RecoveryPoint\\HOST\\custom - test", true},
      {BROWSE_RESTORE, u"D:\\RecoveryPoint\\HOST\\Backups", false},
      {BROWSE_RESTORE, u"D:\\QVNImageBackup\\RecoveryPoint", false},
      {BROWSE_RESTORE, u"D:\\", false},
      {BROWSE_RESTORE, u"Backup 2010", false},  // no backslash
      {BROWSE_RESELECT, u"D:\\x\\BACKUP 1", true},
      {BROWSE_SYSTEM_RECOVERY, u"D:\\x\\Custom - a", true},
      {BROWSE_SYSTEM_RECOVERY, u"D:\\x\\Custom -a", false},
      {BROWSE_SELECT_PATH, u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.path));
    EXPECT_EQ(AcceptsBrowseChoice(c.kind, c.path), c.ok) << c.kind;
  }
}

// The window's corner at the cursor, its caption, the pre-selection, and OK
// off at the start even on a pre-selection it would accept.
TEST_F(BrowseTest, TheCallbackPlacesTitlesAndPreselects) {
  // The computer's folder must exist on the host's D:, or there would be nothing to pre-select and
  // expand.
  const std::string root = host_.LinuxPath(u"D:\\") + "/QVNImageBackup/RecoveryPoint/QVNHOST";
  fs::create_directories(root + "/Backup 2010-05-01 120000");
  test::WriteFileBytes(root + "/Backup 2010-05-01 120000/C.qvn", "x");
  Store(kDestinationValue, u"D:");
  const std::u16string point = std::u16string(kRoot) + u"Backup 2010-05-01 120000";

  test::ScriptedBrowser browser;
  // Each Browse call below uses up one entry from the front, so the entries and the calls must
  // keep the same order.
  browser.script = {
      {{point + u"\\C.qvn"}},     // BROWSE_MOUNT
      {{point}},                  // BROWSE_RESTORE
      {{std::u16string(kRoot)}},  // BROWSE_RESELECT: the computer's folder, refused
      {{u"D:\\"}},                // BROWSE_SYSTEM_RECOVERY: a drive root, refused
      {{}},                       // BROWSE_SELECT_PATH
  };
  std::u16string chosen;
  EXPECT_TRUE(Browse(BROWSE_MOUNT, platform::BIF_BROWSEINCLUDEFILES, &chosen));
  EXPECT_EQ(chosen, point + u"\\C.qvn");
  EXPECT_TRUE(Browse(BROWSE_RESTORE, 0, &chosen));
  EXPECT_EQ(chosen, point);
  // An OK that stays refused makes the browse return false, just like a cancel; ok_refused,
  // checked further down, tells why.
  EXPECT_FALSE(Browse(BROWSE_RESELECT, 0, &chosen));
  EXPECT_FALSE(Browse(BROWSE_SYSTEM_RECOVERY, 0, &chosen));
  EXPECT_TRUE(Browse(BROWSE_SELECT_PATH, 0, &chosen));
  EXPECT_EQ(chosen, u"") << "My Computer has no path";

  ASSERT_EQ(browser.shown.size(), 5u);
  const std::u16string_view captions[] = {u"Mount", u"Restore Volumes", u"Restore Volumes",
                                          u"System Recovery", u"Select Path"};
  // The size is taken from the window's first rectangle, since the callback may move the window
  // but not resize it.
  const int width = browser.initial_rect.right - browser.initial_rect.left;
  const int height = browser.initial_rect.bottom - browser.initial_rect.top;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const test::ScriptedBrowser::Shown& s = browser.shown[i];
    EXPECT_EQ(s.caption, captions[i]);
    EXPECT_EQ(s.title, kRecoveryPointInstruction);
    // The cursor is at (800, 600): the bottom edge is at 600 for each kind, and only the
    // horizontal edge that meets 800 changes.
    EXPECT_EQ(s.rect.bottom, 600);
    EXPECT_EQ(s.rect.right - s.rect.left, width);
    EXPECT_EQ(s.rect.bottom - s.rect.top, height);
    // The restore dialog's "Select..." puts the bottom-left corner there.
    EXPECT_EQ(i == 2 ? s.rect.left : s.rect.right, 800);
  }
  // Select Path, the fifth, is left out: it has no pre-selection and opens with OK on.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(browser.shown[i].selected, kRoot.substr(0, kRoot.size() - 1));
    EXPECT_EQ(browser.shown[i].expanded, std::vector<std::u16string>{std::u16string(kRoot)});
    EXPECT_FALSE(browser.shown[i].ok_at_open);
  }
  EXPECT_TRUE(browser.shown[2].ok_refused);
  EXPECT_TRUE(browser.shown[3].ok_refused);
  EXPECT_EQ(browser.shown[4].selected, u"") << "no pre-selection";
  EXPECT_TRUE(browser.shown[4].ok_at_open);
  EXPECT_EQ(browser.shown[0].flags, platform::BIF_BROWSEINCLUDEFILES);

  // A pre-selected folder that the kind accepts still opens with OK off.
  BrowseContext context;
  context.Kind = BROWSE_RESTORE;
  // Path is set by hand to a recovery point, because OpenRecoveryPointRoot stops at the computer's
  // folder, which a restore refuses anyway and which would prove nothing about the state at
  // opening.
  platform::CopyTruncated(context.Path, point);
  platform::ItemIdList computer;
  ASSERT_TRUE(GetBrowseRoot(&computer));
  std::array<char16_t, kBrowsePathUnits> path{};
  browser.script = {{{}}};
  EXPECT_FALSE(RunBrowse(nullptr, computer, context, kRecoveryPointInstruction, 0, path));
  EXPECT_EQ(browser.shown.back().selected, point);
  EXPECT_FALSE(browser.shown.back().ok_at_open);
  EXPECT_TRUE(browser.shown.back().ok_refused);

  // The fault stays until the end of the test, so it has to come after every browse that needs the
  // shell.
  const platform::ScopedFault fault(platform::FaultCall::kShellFolder, u"",
                                    platform::ERROR_NOT_READY);
  EXPECT_FALSE(GetBrowseRoot(&computer));
}

}  // namespace
}  // namespace qvn
