// The recovery client's share mapping on a temporary host: the share table
// decides what connects, "net use Z: /delete" is the real stand-in, and the
// window is a fake. A share or account that does not connect keeps the
// connection Z: had; one that does replaces it.
#include "recovery/core/map_dialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using platform::ToUtf8;

constexpr char16_t kPassword[] = u"St0re pw";
constexpr char16_t kAdminPassword[] = u"Adm1n pw";

// Runs a command line with the layer's launcher and waits, as CreateProc.
class LaunchingRunner : public ProgramRunner {
 public:
  void Run(std::u16string_view command_line) override {
    commands.emplace_back(command_line);
    platform::Process process;
    ASSERT_TRUE(platform::CreateProcess(command_line, 0, &process)) << ToUtf8(command_line);
    (void)platform::WaitForSingleObject(process, platform::INFINITE);
  }
  std::vector<std::u16string> commands;
};

class FakeMapView : public MapDialogView {
 public:
  void ShowMessage(std::u16string_view text) override { messages.emplace_back(text); }
  void EndDialog(int result) override { ended = result; }
  std::vector<std::u16string> messages;
  int ended = 0;
};

// \\FILER\Store and \\FILER\Other (account backup), \\FILER\Admin and
// \\NAS\Private (account admin) and \\NAS\Open (no account).
class MapDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.InstallPrograms();
    for (const char* name : {"store", "other", "admin", "open", "private"}) {
      fs::create_directories(host_.root() + "/shares/" + name + "/sub");
      test::WriteFileBytes(host_.root() + "/shares/" + name + "/" + name + ".txt", name);
    }
    ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", Folder("store"), u"backup", kPassword));
    ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Other", Folder("other"), u"backup", kPassword));
    ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Admin", Folder("admin"), u"admin", kAdminPassword));
    ASSERT_TRUE(platform::AddShare(u"\\\\NAS\\Open", Folder("open"), u"", u""));
    ASSERT_TRUE(
        platform::AddShare(u"\\\\NAS\\Private", Folder("private"), u"admin", kAdminPassword));
  }
  std::string Folder(const char* name) const { return host_.root() + "/shares/" + name; }

  // Z: to \\FILER\Store, as the start connects a store on a share.
  static void ConnectStore() {
    platform::NetResource store;
    store.local_name = u"Z:";
    store.remote_name = u"\\\\FILER\\Store";
    ASSERT_EQ(platform::WNetAddConnection2(store, kPassword, u"backup", 0), platform::NO_ERROR);
  }
  // The remote name Z: is connected to, nullopt when it is none.
  static std::optional<std::u16string> ZRemote() {
    for (const platform::ShareConnection& c : platform::ListConnections()) {
      if (c.local_name == u"Z:") return c.remote_name;
    }
    return std::nullopt;
  }
  // OK once in a fresh dialog with the three fields typed.
  int Map(std::u16string_view share, std::u16string_view user, std::u16string_view password) {
    CMapDlg dialog(&runner_);
    FakeMapView view;
    dialog.OnInitDialog(&view);
    dialog.controls() = {std::u16string(share), std::u16string(user), std::u16string(password)};
    dialog.OnOK();
    messages_ = view.messages;
    return view.ended;
  }

  test::TempHost host_;
  LaunchingRunner runner_;
  std::vector<std::u16string> messages_;
};

// Each case from Z: connected to the store (or with Z: free): a share that
// connects takes Z: and leaves nothing else connected; one that does not
// shows the message, keeps the dialog open, runs no "net use" and leaves Z:
// as it was.
TEST_F(MapDialogTest, OnlyAShareThatConnectsReplacesZ) {
  struct Case {
    const char* name;
    bool z_connected;
    std::u16string share, user, password;
    std::optional<std::u16string> z_after;  // nullopt: the attempt fails
  };
  const std::vector<Case> cases = {
      {"a share without account", true, u"\\\\nas\\open", u"", u"", u"\\\\nas\\open"},
      {"the same account's other share", true, u"\\\\FILER\\Other", u"backup", kPassword,
       u"\\\\FILER\\Other"},
      {"a folder below a share", true, u"\\\\NAS\\Open\\sub", u"", u"", u"\\\\NAS\\Open\\sub"},
      {"no account: Z:'s connection lends its own", true, u"\\\\FILER\\Other", u"", u"",
       u"\\\\FILER\\Other"},
      {"Z: free", false, u"\\\\FILER\\Other", u"FILER\\backup", kPassword, u"\\\\FILER\\Other"},
      {"the account's password mistyped", true, u"\\\\FILER\\Other", u"backup", u"St0re wp",
       std::nullopt},
      {"the wrong account", true, u"\\\\NAS\\Private", u"guest", kAdminPassword, std::nullopt},
      {"no account for a share that has one", false, u"\\\\FILER\\Other", u"", u"", std::nullopt},
      {"the share mistyped", true, u"\\\\FILER\\Stor", u"backup", kPassword, std::nullopt},
      {"an unknown server", true, u"\\\\FILERS\\Store", u"backup", kPassword, std::nullopt},
      {"an empty share", true, u"", u"", u"", std::nullopt},
      {"an empty share, Z: free", false, u"", u"", u"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const platform::ShareConnection& k : platform::ListConnections()) {
      (void)platform::WNetCancelConnection2(k.local_name.empty() ? k.remote_name : k.local_name, 0,
                                            true);
    }
    if (c.z_connected) ConnectStore();
    runner_.commands.clear();
    const int ended = Map(c.share, c.user, c.password);
    if (c.z_after) {
      EXPECT_EQ(ended, IDOK);
      EXPECT_TRUE(messages_.empty());
      EXPECT_EQ(runner_.commands, (std::vector<std::u16string>{u"net use Z: /delete"}));
      ASSERT_EQ(platform::ListConnections().size(), 1u);
      EXPECT_EQ(ZRemote(), c.z_after);
    } else {
      EXPECT_EQ(ended, 0) << "the dialog stays open";
      EXPECT_EQ(messages_, (std::vector<std::u16string>{u"Map Z: failed."}));
      EXPECT_TRUE(runner_.commands.empty());
      EXPECT_EQ(ZRemote(),
                c.z_connected ? std::optional<std::u16string>(u"\\\\FILER\\Store") : std::nullopt);
      EXPECT_EQ(platform::ListConnections().size(), c.z_connected ? 1u : 0u);
    }
  }
}

// What the new share holds is what Z: shows; a failed OK leaves the typed
// values for a second one.
TEST_F(MapDialogTest, AFailedOkKeepsTheTypedValuesForTheNextTry) {
  ConnectStore();
  CMapDlg dialog(&runner_);
  FakeMapView view;
  dialog.OnInitDialog(&view);
  dialog.controls() = {u"\\\\FILER\\Other", u"backup", u"wrong"};
  dialog.OnOK();
  EXPECT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(dialog.controls().share, u"\\\\FILER\\Other");
  EXPECT_EQ(dialog.controls().password, u"wrong");
  EXPECT_TRUE(fs::exists(host_.LinuxPath(u"Z:\\store.txt")));

  dialog.controls().password = kPassword;
  dialog.OnOK();
  EXPECT_EQ(view.ended, IDOK);
  EXPECT_EQ(dialog.m_share, u"\\\\FILER\\Other");
  EXPECT_EQ(dialog.m_user, u"backup");
  EXPECT_EQ(test::ReadFileBytes(host_.LinuxPath(u"Z:\\other.txt")), "other");
  EXPECT_FALSE(fs::exists(host_.LinuxPath(u"Z:\\store.txt")));
  // The stand-in received the deletion, and no password went on a command line.
  const std::string log = test::ReadFileBytes(host_.root() + "/commands.log");
  EXPECT_NE(log.find("net use Z: /delete"), std::string::npos) << log;
  EXPECT_EQ(log.find(ToUtf8(kPassword)), std::string::npos) << log;
}

// Another account on Z:'s server can connect only once Z:'s connection is
// gone, so there the old order holds: Z: goes first, and a wrong password
// for the new account then leaves no Z:. A connection without a letter
// the host had before a Map stays.
TEST_F(MapDialogTest, AnotherAccountOnZsServerNeedsZGoneFirst) {
  ConnectStore();
  EXPECT_EQ(Map(u"\\\\FILER\\Admin", u"admin", u"wrong"), 0);
  EXPECT_EQ(messages_, (std::vector<std::u16string>{u"Map Z: failed."}));
  EXPECT_EQ(ZRemote(), std::nullopt);

  ConnectStore();
  EXPECT_EQ(Map(u"\\\\FILER\\Admin", u"admin", kAdminPassword), IDOK);
  EXPECT_EQ(ZRemote(), u"\\\\FILER\\Admin");

  platform::NetResource open;
  open.remote_name = u"\\\\NAS\\Open";
  ASSERT_EQ(platform::WNetAddConnection2(open, u"", u"", 0), platform::NO_ERROR);
  EXPECT_EQ(Map(u"\\\\nas\\OPEN", u"", u""), IDOK);
  EXPECT_EQ(ZRemote(), u"\\\\nas\\OPEN");
  EXPECT_EQ(platform::ListConnections().size(), 2u) << "the earlier connection without letter";
}

}  // namespace
}  // namespace qvn
