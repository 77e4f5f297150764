// Share connections against the host's share table.
#include "platform/network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Mixed case matters here: the same word with a small s must be refused, and the exact spelling is
// later searched for in the host's database files.
constexpr char16_t kPassword[] = u"S3cret!pw";

// \\FILER\Store (account backup) with a folder Sub, and \\filer\Open (no account).
class NetworkTest : public ::testing::Test {
 protected:
  // The server is spelled FILER for one share and filer for the other. Tests that treat both as
  // one server, such as the one on accounts, therefore also depend on names being compared without
  // regard to case.
  void SetUp() override {
    store_ = host_.root() + "/shares/store";
    open_ = host_.root() + "/shares/open";
    fs::create_directories(store_ + "/Sub");
    fs::create_directories(open_);
    ASSERT_TRUE(AddShare(u"\\\\FILER\\Store", store_, u"backup", kPassword));
    ASSERT_TRUE(AddShare(u"\\\\filer\\Open", open_, u"", u""));
  }
  // Scripted results are used up one per connection call, so an empty script keeps what a test
  // left over from answering a later test's calls.
  void TearDown() override { ScriptShareResults({}); }

  // The views are copied into the resource's own strings. The type keeps its default; the printer
  // check is the one place that changes it.
  static NetResource Resource(std::u16string_view remote, std::u16string_view local = u"") {
    NetResource r;
    r.remote_name = std::u16string(remote);
    r.local_name = std::u16string(local);
    r.comment = u"QVN NET Connection";
    return r;
  }
  // Takes the account before the password, while WNetAddConnection2 wants the password first. All
  // of them are string views, so a swap would still compile and show only as wrong results.
  static uint32_t Connect(std::u16string_view remote, std::u16string_view user,
                          std::u16string_view password, std::u16string_view local = u"") {
    return WNetAddConnection2(Resource(remote, local), password, user, 0);
  }

  // The test framework builds a new fixture for each test, so each test gets its own host, with
  // its own share table and connections.
  qvn::test::TempHost host_;
  // Linux paths of the folders behind the shares. Tests use them to look at the disk directly,
  // past the path rules being checked.
  std::string store_, open_;
};

// Each row is one attempt made with no other connection present, so its result depends on that
// row's name, account, password and letter alone.
TEST_F(NetworkTest, ConnectionsAreCheckedAgainstTheShareTable) {
  struct Case {
    std::u16string remote, user, password, local;
    uint32_t result;
  };
  // Fields stand in the order of Connect's arguments. A domain before the account or after an @
  // still means backup, but "FILER\" leaves no account and is malformed. A known account with a
  // bad password, an unknown account and no account at all give three different errors. An unknown
  // server gives ERROR_BAD_NETPATH, while a missing share or folder on a known server gives
  // ERROR_BAD_NET_NAME. A letter needs exactly one character and a colon, and C: is already taken
  // by the host.
  const Case cases[] = {
      {u"\\\\filer\\store", u"backup", kPassword, u"", NO_ERROR},
      {u"\\\\FILER\\STORE\\", u"FILER\\Backup", kPassword, u"", NO_ERROR},
      {u"//filer/store", u"backup@filer", kPassword, u"", NO_ERROR},
      {u"\\\\filer\\store\\sub", u"backup", kPassword, u"", NO_ERROR},
      {u"\\\\filer\\store", u"backup", u"s3cret!pw", u"", ERROR_INVALID_PASSWORD},
      {u"\\\\filer\\store", u"backup", u"", u"", ERROR_INVALID_PASSWORD},
      {u"\\\\filer\\store", u"other", kPassword, u"", ERROR_LOGON_FAILURE},
      {u"\\\\filer\\store", u"", u"", u"", ERROR_ACCESS_DENIED},
      {u"\\\\filer\\store", u"FILER\\", kPassword, u"", ERROR_BAD_USERNAME},
      {u"\\\\filer\\store", u"a:b", kPassword, u"", ERROR_BAD_USERNAME},
      {u"\\\\filer\\store\\missing", u"backup", kPassword, u"", ERROR_BAD_NET_NAME},
      {u"\\\\filer\\nothing", u"backup", kPassword, u"", ERROR_BAD_NET_NAME},
      {u"\\\\filer", u"backup", kPassword, u"", ERROR_BAD_NET_NAME},
      {u"", u"backup", kPassword, u"", ERROR_BAD_NET_NAME},
      {u"D:", u"backup", kPassword, u"", ERROR_BAD_NET_NAME},
      {u"\\\\elsewhere\\store", u"backup", kPassword, u"", ERROR_BAD_NETPATH},
      {u"\\\\filer\\open", u"", u"", u"", NO_ERROR},
      {u"\\\\filer\\open", u"anyone", u"anything", u"", NO_ERROR},
      {u"\\\\filer\\store", u"backup", kPassword, u"Q", ERROR_BAD_DEVICE},
      {u"\\\\filer\\store", u"backup", kPassword, u"QQ:", ERROR_BAD_DEVICE},
      {u"\\\\filer\\store", u"backup", kPassword, u"c:", ERROR_ALREADY_ASSIGNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.remote) + " as " + ToUtf8(c.user) + " at " + ToUtf8(c.local));
    EXPECT_EQ(Connect(c.remote, c.user, c.password, c.local), c.result);
    if (c.result != NO_ERROR) {
      EXPECT_EQ(GetLastError(), c.result);
    }
    // A connection left from one row would change the next: after a row that connects as backup,
    // the row without an account would borrow that session and succeed instead of getting
    // ERROR_ACCESS_DENIED. Cancelling by remote name is enough, because the rows that name a
    // letter all expect to fail.
    for (const ShareConnection& s : ListConnections()) {
      EXPECT_EQ(WNetCancelConnection2(s.remote_name, 0, true), NO_ERROR);
    }
    EXPECT_TRUE(ListConnections().empty());
  }
  // Name, account and password are those of a row that succeeds above, so the resource type is the
  // only reason left for a refusal.
  NetResource printer = Resource(u"\\\\filer\\store");
  printer.type = RESOURCETYPE_PRINT;
  EXPECT_EQ(WNetAddConnection2(printer, kPassword, u"backup", 0), ERROR_BAD_DEV_TYPE);
}

TEST_F(NetworkTest, UncPathsResolveOnlyWhileConnected) {
  // Spelled unlike the disk, where the folder is Sub. Resolving has to find the existing folder
  // whatever the case, while the file, which does not exist yet, takes the spelling given here.
  constexpr char16_t kFile[] = u"\\\\Filer\\STORE\\sub\\image.qvn";
  EXPECT_FALSE(ToLinuxPath(kFile).has_value());
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  // The folder does exist on disk at this point; without a connection the call cannot see it.
  EXPECT_EQ(GetFileAttributes(u"\\\\filer\\store\\Sub"), INVALID_FILE_ATTRIBUTES);

  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);  // again: fine
  EXPECT_EQ(ListConnections().size(), 1u);
  {
    File f = CreateFile(kFile, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(f.valid()) << GetLastError();
  }
  EXPECT_TRUE(fs::exists(store_ + "/Sub/image.qvn"));
  EXPECT_EQ(ToLinuxPath(kFile), store_ + "/Sub/image.qvn");
  // The first .. removes sub, and the other two find nothing left to remove, so the path stops at
  // the share's root and x lands directly in the store folder.
  EXPECT_EQ(ToLinuxPath(u"\\\\filer\\store\\sub\\..\\..\\..\\x"), store_ + "/x");  // never above

  // The connection belongs to the host, not to this process's view of it.
  ResetHostForTest();
  EXPECT_EQ(ToLinuxPath(kFile), store_ + "/Sub/image.qvn");
  // A share in the table, on a server that already has a connection, still needs its own
  // connection before its paths resolve.
  EXPECT_FALSE(ToLinuxPath(u"\\\\filer\\open\\x").has_value());  // not connected

  EXPECT_EQ(WNetCancelConnection2(u"\\\\FILER\\store", 0, false), NO_ERROR);
  EXPECT_FALSE(ToLinuxPath(kFile).has_value());
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  // Two successful connects were made above, yet one cancel ended the connection: repeats are not
  // counted.
  EXPECT_EQ(WNetCancelConnection2(u"\\\\filer\\store", 0, false), ERROR_NOT_CONNECTED);
}

TEST_F(NetworkTest, ALocalNameIsARemoteDriveWhileConnected) {
  EXPECT_EQ(GetDriveType(u"Y:\\"), DRIVE_NO_ROOT_DIR);
  ASSERT_EQ(Connect(u"\\\\filer\\store\\sub", u"backup", kPassword, u"y:"), NO_ERROR);
  EXPECT_EQ(GetDriveType(u"Y:\\"), DRIVE_REMOTE);
  EXPECT_NE(GetFileAttributes(u"Y:\\") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_TRUE(CreateDirectory(u"Y:\\QVNImageBackup"));
  EXPECT_TRUE(fs::is_directory(store_ + "/Sub/QVNImageBackup"));
  // Uses the account the server's session already has, and a share open to any account, so that
  // the letter being taken is the only possible objection.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"backup", u"", u"Y:"), ERROR_ALREADY_ASSIGNED);

  // Another letter for the same share, and a connection without one.
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword, u"X:"), NO_ERROR);
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  // The three are Y: on the subfolder, X: on the share, and the share without a letter.
  EXPECT_EQ(ListConnections().size(), 3u);
  EXPECT_EQ(WNetCancelConnection2(u"\\\\filer\\store", 0, false), NO_ERROR);
  EXPECT_EQ(GetDriveType(u"X:\\"), DRIVE_REMOTE);  // cancelling the remote name leaves letters
  EXPECT_EQ(ToLinuxPath(u"\\\\filer\\store\\Sub"), store_ + "/Sub");  // X: still connects it

  // Letters match in either case. The folder made through Y: stays in the share, so the failed
  // attribute query that follows is due to the missing letter alone.
  EXPECT_EQ(WNetCancelConnection2(u"y:", 0, true), NO_ERROR);
  EXPECT_EQ(GetDriveType(u"Y:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetFileAttributes(u"Y:\\QVNImageBackup"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(WNetCancelConnection2(u"Y:", 0, true), ERROR_NOT_CONNECTED);
  EXPECT_EQ(WNetCancelConnection2(u"C:", 0, true), ERROR_NOT_CONNECTED);
  EXPECT_EQ(GetDriveType(u"C:\\"), DRIVE_FIXED);  // a drive of the host is not a connection
  EXPECT_EQ(WNetCancelConnection2(u"X:", 0, true), NO_ERROR);
  EXPECT_TRUE(ListConnections().empty());
}

TEST_F(NetworkTest, OneAccountPerServer) {
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  // The open share accepts any account, as the first test shows. The refusal comes from the
  // session that backup already holds on this server.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"guest", u""), ERROR_SESSION_CREDENTIAL_CONFLICT);
  // The domain prefix and the capitals are ignored when accounts are compared, so this counts as
  // the account already in use.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"FILER\\BACKUP", u""), NO_ERROR);
  ASSERT_EQ(WNetCancelConnection2(u"\\\\filer\\open", 0, false), NO_ERROR);
  // No account given: the server's existing connection lends its own.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"", u""), NO_ERROR);
  ASSERT_EQ(WNetCancelConnection2(u"\\\\filer\\open", 0, false), NO_ERROR);
  ASSERT_EQ(WNetCancelConnection2(u"\\\\filer\\store", 0, false), NO_ERROR);
  // With its last connection cancelled the server has no session left, and a different account may
  // start one.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"guest", u""), NO_ERROR);
}

// A connection without an account borrows the server's session only for the
// shares the session's account may use.
TEST_F(NetworkTest, ASessionLendsItsAccountOnlyToWhatThatAccountMayUse) {
  fs::create_directories(host_.root() + "/shares/other");
  fs::create_directories(host_.root() + "/shares/more");
  // Belongs to an account other than the one about to connect. With the open share and the one
  // added next, the cases cover a foreign account, the same account and no account.
  ASSERT_TRUE(AddShare(u"\\\\filer\\Other", host_.root() + "/shares/other", u"other", u"0therPw"));
  ASSERT_TRUE(
      AddShare(u"\\\\filer\\More", host_.root() + "/shares/more", u"FILER\\Backup", kPassword));
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  const std::pair<std::u16string_view, uint32_t> cases[] = {
      {u"\\\\filer\\other", ERROR_ACCESS_DENIED},  // another account's share
      {u"\\\\filer\\more", NO_ERROR},              // the same account, in a domain form
      {u"\\\\filer\\open", NO_ERROR},              // a share for any account
  };
  // Each share is tried without a letter and then as Q:, since both ways must apply the same rule.
  // Q: is released after a success so that the next row can use it; the connections without a
  // letter stay until the cleanup below.
  for (const auto& [remote, result] : cases) {
    SCOPED_TRACE(ToUtf8(remote));
    EXPECT_EQ(Connect(remote, u"", u""), result);
    EXPECT_EQ(Connect(remote, u"", u"", u"Q:"), result);
    if (result == NO_ERROR) {
      EXPECT_EQ(WNetCancelConnection2(u"Q:", 0, true), NO_ERROR);
    }
  }
  EXPECT_FALSE(ToLinuxPath(u"\\\\filer\\other\\x").has_value());
  EXPECT_EQ(GetDriveType(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  // A borrowed account is recorded as the session spells it, even for the share whose table entry
  // says FILER\Backup.
  for (const ShareConnection& c : ListConnections()) EXPECT_EQ(c.user, u"backup");

  // A session without an account lends none to a share that has one.
  for (const ShareConnection& c : ListConnections()) {
    ASSERT_EQ(WNetCancelConnection2(c.remote_name, 0, true), NO_ERROR);
  }
  ASSERT_EQ(Connect(u"\\\\filer\\open", u"", u""), NO_ERROR);
  // The server has a session, but it carries no account, so the result is the same as with no
  // session at all, and the failed attempt adds no entry.
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"", u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ListConnections().size(), 1u);
}

// The server keeps every path beneath its share: a symbolic link inside the
// share's folder is not followed, whichever call meets it and whether the
// path is a UNC name or a letter connected to the share.
TEST_F(NetworkTest, SharePathsNeverFollowALinkOutOfTheShare) {
  // Must stay a named local for the whole test, because the next line keeps a reference to its
  // path.
  const qvn::test::FolderOutsideHost outside_folder(host_.root(), "outside");
  const std::string& outside = outside_folder.path();
  qvn::test::WriteFileBytes(outside + "/secret.txt", "root's");
  fs::create_directory_symlink(outside, store_ + "/out");
  fs::create_directory_symlink(store_ + "/Sub", store_ + "/inside");  // even one within
  fs::create_symlink(outside + "/secret.txt", store_ + "/secret.txt");
  // The target does not exist. Following this link with a creating open would make the file
  // outside the share, which the checks at the end look for.
  fs::create_symlink(outside + "/made.txt", store_ + "/dangling.txt");
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  ASSERT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword, u"S:"), NO_ERROR);

  // Both connections are live at once, and all the cases run first through the UNC name and then
  // through the letter.
  for (const std::u16string root : {u"\\\\filer\\store", u"S:"}) {
    SCOPED_TRACE(ToUtf8(root));
    // Only validity is returned, so the opened file is gone when the lambda ends. That matters
    // with a share mode of 0, where a file kept open could disturb the next case.
    const auto opens = [&](std::u16string_view rest, uint32_t access, uint32_t disposition,
                           uint32_t flags = 0) {
      return CreateFile(root + std::u16string(rest), access, 0, disposition, flags).valid();
    };
    struct Case {
      const char* what;
      std::function<bool()> call;
    } cases[] = {
        {"create below a link to a folder",
         [&] { return opens(u"\\out\\made.txt", GENERIC_WRITE, CREATE_NEW); }},
        {"create below a link inside the share",
         [&] { return opens(u"\\inside\\made.txt", GENERIC_WRITE, CREATE_NEW); }},
        {"overwrite through a link to a file",
         [&] { return opens(u"\\secret.txt", GENERIC_WRITE, CREATE_ALWAYS); }},
        {"read through a link to a file",
         [&] { return opens(u"\\secret.txt", GENERIC_READ, OPEN_EXISTING); }},
        {"create through a dangling link",
         [&] { return opens(u"\\dangling.txt", GENERIC_WRITE, OPEN_ALWAYS); }},
        {"open a linked folder",
         [&] { return opens(u"\\out", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS); }},
        {"make a folder below a link", [&] { return CreateDirectory(root + u"\\out\\new"); }},
        {"move into a linked folder",
         [&] { return MoveFile(root + u"\\Sub", root + u"\\out\\Sub"); }},
        {"list a linked folder",
         [&] { return FindFirstFile(root + u"\\out\\*", nullptr).valid(); }},
    };
    // All cases must give the same error, including the dangling link, where a plain lookup
    // failure could otherwise be reported.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_FALSE(c.call());
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    // What lies beneath the share works as ever.
    EXPECT_TRUE(opens(u"\\Sub\\made.txt", GENERIC_WRITE, CREATE_ALWAYS));
    // The second pass finds the folder made by the first, so ERROR_ALREADY_EXISTS counts as
    // success. The file before it is opened with CREATE_ALWAYS for the same reason.
    EXPECT_TRUE(CreateDirectory(root + u"\\Sub\\QVNImageBackup") ||
                GetLastError() == ERROR_ALREADY_EXISTS);
  }
  // Nor does a connection to a linked folder below the share lead out of it.
  EXPECT_EQ(Connect(u"\\\\filer\\store\\out", u"backup", kPassword, u"T:"), ERROR_BAD_NET_NAME);
  // The link's target lies inside the share, yet the answer is the one a missing folder gets.
  EXPECT_EQ(Connect(u"\\\\filer\\store\\inside", u"backup", kPassword), ERROR_BAD_NET_NAME);
  // The refusals alone do not prove that nothing happened. Each check here matches a case above:
  // the overwrite, the creations through links, the new folder and the move.
  EXPECT_EQ(qvn::test::ReadFileBytes(outside + "/secret.txt"), "root's");
  EXPECT_FALSE(fs::exists(outside + "/made.txt"));
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_FALSE(fs::exists(outside + "/Sub"));
  EXPECT_TRUE(fs::is_directory(store_ + "/Sub/QVNImageBackup"));
}

TEST_F(NetworkTest, ScriptedResultsAndFaultsComeFirst) {
  // One result is taken per call, in this order, before the share table is consulted. The first
  // two attempts use correct credentials, so their failures can come only from the script.
  ScriptShareResults({ERROR_SESSION_CREDENTIAL_CONFLICT, ERROR_BAD_NETPATH, NO_ERROR});
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), ERROR_SESSION_CREDENTIAL_CONFLICT);
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), ERROR_BAD_NETPATH);
  EXPECT_TRUE(ListConnections().empty());
  // A scripted NO_ERROR lets the call through to the real check.
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", u"wrong"), ERROR_INVALID_PASSWORD);
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
  {
    // The last argument is how often the fault fires. The connection to store does not match the
    // pattern and uses none of the two, so both attempts on open fail and the third goes through.
    ScopedFault fault(FaultCall::kNetConnect, u"\\\\filer\\op*", ERROR_NO_NETWORK, 2);
    EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), NO_ERROR);
    EXPECT_EQ(Connect(u"\\\\filer\\open", u"backup", u""), ERROR_NO_NETWORK);
    EXPECT_EQ(Connect(u"\\\\filer\\open", u"backup", u""), ERROR_NO_NETWORK);
    EXPECT_EQ(Connect(u"\\\\filer\\open", u"backup", u""), NO_ERROR);
  }
}

TEST_F(NetworkTest, TheShareTableKeepsNoPasswordInTheClear) {
  const auto shares = ListShares();
  ASSERT_EQ(shares.size(), 2u);
  // Store was added first but comes second: the list is in name order, not in order of addition.
  // The name keeps the spelling it was added with.
  EXPECT_EQ(shares[1].name, u"\\\\FILER\\Store");
  EXPECT_EQ(shares[1].folder, store_);
  EXPECT_EQ(shares[1].user, u"backup");
  // Only server and share decide the lookup; the folder named after them does not exist.
  ASSERT_TRUE(FindShare(u"\\\\filer\\STORE\\deeper").has_value());
  ResetHostForTest();  // let SQLite write everything out
  // SQLite can hold recent changes in the -wal file before they reach the main one, so both are
  // searched.
  const std::string bytes = qvn::test::ReadFileBytes(host_.root() + "/host.db") +
                            qvn::test::ReadFileBytes(host_.root() + "/host.db-wal");
  // The prefix of a SHA-512 crypt hash. Finding it shows that the stored entry really is in these
  // bytes, without which the next check could pass on empty data.
  EXPECT_NE(bytes.find("$6$"), std::string::npos);
  EXPECT_EQ(bytes.find(ToUtf8(kPassword)), std::string::npos);
  // Replacing a share keeps one entry; its new password is the one checked.
  ASSERT_TRUE(AddShare(u"\\\\filer\\store", store_, u"backup", u"new"));
  EXPECT_EQ(ListShares().size(), 2u);
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", kPassword), ERROR_INVALID_PASSWORD);
  EXPECT_EQ(Connect(u"\\\\filer\\store", u"backup", u"new"), NO_ERROR);
  // A share name is a server and one name; a path below it cannot be added.
  EXPECT_FALSE(AddShare(u"\\\\filer\\store\\sub", store_, u"", u""));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NET_NAME);
  EXPECT_TRUE(RemoveShare(u"\\\\FILER\\OPEN"));
  EXPECT_FALSE(RemoveShare(u"\\\\filer\\open"));
  // Store keeps the server known, so the missing share gives ERROR_BAD_NET_NAME and not the error
  // for an unknown server.
  EXPECT_EQ(Connect(u"\\\\filer\\open", u"", u""), ERROR_BAD_NET_NAME);
}

// A child takes its script from QVN_SHARE_RESULTS; runs only when started so.
TEST(NetworkChild, DISABLED_ScriptFromTheEnvironment) {
  // Runs without the fixture, which would set up a host of its own instead of using the parent's.
  // The calls are joined with && so that they run in the order of the script and stop at the first
  // mismatch.
  NetResource r;
  r.remote_name = u"\\\\filer\\open";
  const bool ok = WNetAddConnection2(r, u"", u"", 0) == ERROR_SESSION_CREDENTIAL_CONFLICT &&
                  WNetAddConnection2(r, u"", u"", 0) == ERROR_NO_NETWORK &&
                  WNetAddConnection2(r, u"", u"", 0) == NO_ERROR;
  // Leaves at once, past the test framework's own exit code. The 7 sets success apart from the 0
  // of a run whose filter matched nothing and the 1 of a failed run.
  std::_Exit(ok ? 7 : 1);
}

TEST_F(NetworkTest, AChildReadsItsScriptFromTheEnvironment) {
  const auto programs = ToLinuxPath(GetProgramFolder());
  ASSERT_TRUE(programs.has_value());
  // Programs are looked up in the program folder, so a link there to the running test binary lets
  // the child be started by a bare name.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/network_helper");
  ::setenv("QVN_SHARE_RESULTS", "1219,1222,0", 1);
  Process p;
  // The variable is set only around this call. The result is kept and asserted after the unset,
  // because a failing ASSERT returns at once and would leave the script in the environment for
  // later tests.
  const bool started = CreateProcess(
      u"network_helper --gtest_also_run_disabled_tests "
      u"--gtest_filter=NetworkChild.DISABLED_ScriptFromTheEnvironment",
      CREATE_NO_WINDOW, &p);
  ::unsetenv("QVN_SHARE_RESULTS");
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(p, 120000), WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  // The child's connection is the host's.
  ASSERT_EQ(ListConnections().size(), 1u);
  EXPECT_EQ(ListConnections()[0].remote_name, u"\\\\filer\\open");
}

}  // namespace
}  // namespace platform
