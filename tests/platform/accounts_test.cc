// Logons and impersonation.
//
// Logons go through PAM, so they are checked in a child under pam_wrapper
// (tests/support/pam_child.h) whose "quorvane" service is pam_matrix over a
// password file of the test's own; the child runs one of the disabled
// AccountsChild tests.
//
// Impersonation needs root (setfsuid); it uses identities that exist on every
// machine (nobody, 65534) or bare uids, never creating an account.
#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/pam_child.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kChildPassed = qvn::test::kPamChildPassed;
constexpr uint32_t kPatience = 120000;  // a bound never reached when all is well
constexpr uint32_t kNobody = 65534;

int ChildResult() { return qvn::test::PamChildResult(); }

// ------------------------------------------------------------- the children

// Runs under pam_wrapper; the password file holds
//   backup:Secret1:quorvane   (host account table: backup -> 65534/65534 + 4242)
//   nobody:nobodypw:quorvane  (the Linux account nobody)
//   guest:guestpw:elsewhere   (refused by the account check for this service)
//   alt:altpw:quorvane-alt    (only the alternative service's password file)
TEST(AccountsChild, DISABLED_Logons) {
  struct Case {
    std::u16string user, password;
    uint32_t type;
    uint32_t error;  // 0: logs on
    uint32_t uid;
  };
  const Case cases[] = {
      {u"backup", u"Secret1", LOGON32_LOGON_BATCH, 0, kNobody},
      {u"BACKUP", u"Secret1", LOGON32_LOGON_INTERACTIVE, 0, kNobody},
      {u"QVNHOST\\backup", u"Secret1", LOGON32_LOGON_BATCH, 0, kNobody},
      {u"backup@qvnhost", u"Secret1", LOGON32_LOGON_BATCH, 0, kNobody},
      {u"backup", u"secret1", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
      {u"backup", u"", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
      {u"nobody", u"nobodypw", LOGON32_LOGON_BATCH, 0, kNobody},
      {u"Nobody", u"nobodypw", LOGON32_LOGON_BATCH, 0, kNobody},
      {u"guest", u"guestpw", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
      {u"alt", u"altpw", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
      {u"", u"", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
      {u"QVNHOST\\", u"Secret1", LOGON32_LOGON_BATCH, ERROR_LOGON_FAILURE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.user) + " / " + ToUtf8(c.password));
    Token token;
    const bool ok = LogonUser(c.user, u"", c.password, c.type, LOGON32_PROVIDER_DEFAULT, &token);
    EXPECT_EQ(ok, c.error == 0);
    EXPECT_EQ(token.valid(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(token.uid(), c.uid);
    EXPECT_EQ(token.gid(), kNobody);
  }
  // The table entry's identity: its groups with the primary group.
  Token token;
  ASSERT_TRUE(LogonUser(u"backup", u"", u"Secret1", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(token.name(), "backup");
  EXPECT_EQ(token.groups(), (std::vector<uint32_t>{kNobody, 4242}));
  std::_Exit(ChildResult());
}

// A user refused by pam_matrix's account check for this service.
TEST(AccountsChild, DISABLED_AccountRestriction) {
  ASSERT_TRUE(SetHostAccount({u"guest", kNobody, kNobody, {}}));
  Token token;
  EXPECT_FALSE(LogonUser(u"guest", u"", u"guestpw", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_RESTRICTION);
  std::_Exit(ChildResult());
}

// The host fact PamService names the service.
TEST(AccountsChild, DISABLED_ServiceFromTheHost) {
  ASSERT_TRUE(SetHostAccount({u"alt", kNobody, kNobody, {}}));
  ASSERT_TRUE(SetMachineFact("PamService", u"quorvane-alt"));
  Token token;
  EXPECT_TRUE(LogonUser(u"alt", u"", u"altpw", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_FALSE(LogonUser(u"backup", u"", u"Secret1", LOGON32_LOGON_BATCH, 0, &token));
  ASSERT_TRUE(SetMachineFact("PamService", u"no-such-service"));
  EXPECT_FALSE(LogonUser(u"alt", u"", u"altpw", LOGON32_LOGON_BATCH, 0, &token));
  std::_Exit(ChildResult());
}

// ------------------------------------------------------------- the parent

class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pam_.available()) GTEST_SKIP() << pam_.why_not();
    pam_.AddService("quorvane", "passdb",
                    "backup:Secret1:quorvane\n"
                    "nobody:nobodypw:quorvane\n"
                    "guest:guestpw:elsewhere\n");
    pam_.AddService("quorvane-alt", "passdb-alt", "alt:altpw:quorvane-alt\n");
    ASSERT_TRUE(SetHostAccount({u"backup", kNobody, kNobody, {4242}}));
  }

  // Runs AccountsChild.DISABLED_<name> under pam_wrapper; its exit code.
  uint32_t RunChild(const char* name) { return pam_.Run("AccountsChild", name); }

  qvn::test::TempHost host_;
  qvn::test::PamChild pam_{host_.root(), "accounts_helper"};
};

TEST_F(LogonTest, NamesPasswordsAndIdentities) { EXPECT_EQ(RunChild("Logons"), kChildPassed); }

TEST_F(LogonTest, AnAccountRefusedForTheServiceIsRestricted) {
  EXPECT_EQ(RunChild("AccountRestriction"), kChildPassed);
}

TEST_F(LogonTest, TheServiceNameComesFromTheHost) {
  EXPECT_EQ(RunChild("ServiceFromTheHost"), kChildPassed);
}

// Refusals made before PAM is asked need no pam_wrapper.
TEST(LogonUserTest, RefusesBeforeAskingPam) {
  qvn::test::TempHost host;
  Token token;
  EXPECT_FALSE(LogonUser(u"nobody", u"", u"x", 7, LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LogonUser(u"nobody", u"", u"x", LOGON32_LOGON_BATCH, 1, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LogonUser(u"nobody", u"", u"x", LOGON32_LOGON_BATCH, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LogonUser(u"qvn-no-such-account", u"", u"x", LOGON32_LOGON_BATCH, 0, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  {
    ScopedFault fault(FaultCall::kLogonUser, u"nob*", ERROR_ACCOUNT_DISABLED);
    EXPECT_FALSE(LogonUser(u"nobody", u"", u"x", LOGON32_LOGON_BATCH, 0, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_DISABLED);
  }
  EXPECT_FALSE(token.valid());
}

TEST(AccountNameTest, DomainFormsNameTheLocalAccount) {
  const std::pair<std::u16string_view, std::u16string_view> cases[] = {
      {u"backup", u"backup"},
      {u"HOST\\backup", u"backup"},
      {u"backup@corp.example", u"backup"},
      {u"A\\B\\backup", u"backup"},
      {u"HOST\\", u""},
      {u"", u""},
      {u"Back Up", u"Back Up"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(ToUtf8(text));
    EXPECT_EQ(AccountNameOf(text), name);
  }
}

TEST(HostAccountTest, EntriesAreFoundInAnyCase) {
  qvn::test::TempHost host;
  ASSERT_TRUE(SetHostAccount({u"Backup", 1234, 1235, {7, 8}}));
  ASSERT_TRUE(SetHostAccount({u"other", 1, 1, {}}));
  auto found = FindHostAccount(u"BACKUP");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, u"Backup");
  EXPECT_EQ(found->uid, 1234u);
  EXPECT_EQ(found->gid, 1235u);
  EXPECT_EQ(found->groups, (std::vector<uint32_t>{7, 8}));
  ASSERT_TRUE(SetHostAccount({u"backup", 99, 99, {}}));  // replaces
  EXPECT_EQ(ListHostAccounts().size(), 2u);
  EXPECT_EQ(FindHostAccount(u"Backup")->uid, 99u);
  EXPECT_TRUE(RemoveHostAccount(u"BACKUP"));
  EXPECT_FALSE(FindHostAccount(u"backup").has_value());
  EXPECT_FALSE(RemoveHostAccount(u"backup"));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER);
}

// ------------------------------------------------------------- impersonation

// Drive E: over a folder outside the (root-only) host folder:
//   locked  0700 root      only root creates here
//   group   0770 root:root members of group 0 create here
//   sticky  1777           everyone creates, only the owner deletes
class ImpersonationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    base_ = host_.root() + "-drive-e";
    fs::create_directories(base_);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    Folder("locked", fs::perms::owner_all);
    Folder("group", fs::perms::owner_all | fs::perms::group_all);
    Folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    DriveEntry e;
    e.letter = u'E';
    e.folder = base_;
    ASSERT_TRUE(SetDrive(e));
  }
  void TearDown() override {
    RevertToSelf();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  void Folder(const char* name, fs::perms perms) {
    fs::create_directories(base_ + "/" + name);
    fs::permissions(base_ + "/" + name, perms);
  }
  static bool Create(std::u16string_view path) {
    return CreateFile(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL).valid();
  }

  qvn::test::TempHost host_;
  std::string base_;
  Token nobody_{"nobody", kNobody, kNobody, {kNobody}};
};

TEST_F(ImpersonationTest, TheThreadWorksUnderTheAccountUntilItReverts) {
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody_));
  EXPECT_TRUE(IsImpersonating());
  EXPECT_FALSE(Create(u"E:\\locked\\a.qvn"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateDirectory(u"E:\\locked\\folder"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Create(u"E:\\group\\a.qvn"));
  EXPECT_TRUE(Create(u"E:\\sticky\\mine.qvn"));
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(IsImpersonating());
  EXPECT_TRUE(Create(u"E:\\locked\\a.qvn"));
  EXPECT_TRUE(RevertToSelf());  // nothing to end: still true
}

// The sticky folder lets only a file's owner delete it: the file made while
// impersonating belongs to the account, not to the process.
TEST_F(ImpersonationTest, FilesMadeWhileImpersonatingBelongToTheAccount) {
  Token other("other", kNobody - 1, kNobody - 1, {kNobody - 1});
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody_));
  ASSERT_TRUE(Create(u"E:\\sticky\\mine.qvn"));
  ASSERT_TRUE(ImpersonateLoggedOnUser(other));  // replaces the first
  EXPECT_FALSE(DeleteFile(u"E:\\sticky\\mine.qvn"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody_));
  EXPECT_TRUE(DeleteFile(u"E:\\sticky\\mine.qvn"));
  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(Create(u"E:\\locked\\after.qvn"));  // back to the thread's own identity
}

TEST_F(ImpersonationTest, SupplementaryGroupsComeFromTheToken) {
  Token member("member", kNobody, kNobody, {kNobody, 0});
  ASSERT_TRUE(ImpersonateLoggedOnUser(member));
  EXPECT_TRUE(Create(u"E:\\group\\a.qvn"));
  EXPECT_FALSE(Create(u"E:\\locked\\a.qvn"));
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody_));
  EXPECT_FALSE(Create(u"E:\\group\\b.qvn"));
  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(Create(u"E:\\group\\b.qvn"));
}

TEST_F(ImpersonationTest, OtherThreadsKeepTheirIdentity) {
  std::promise<void> impersonating, checked;
  std::future<void> checked_done = checked.get_future();
  bool denied_in_thread = false;
  std::thread worker([&] {
    ImpersonateLoggedOnUser(nobody_);
    impersonating.set_value();
    checked_done.wait();
    denied_in_thread = !Create(u"E:\\locked\\thread.qvn") && GetLastError() == ERROR_ACCESS_DENIED;
    RevertToSelf();
  });
  impersonating.get_future().wait();
  EXPECT_FALSE(IsImpersonating());
  EXPECT_TRUE(Create(u"E:\\locked\\main.qvn"));
  checked.set_value();
  worker.join();
  EXPECT_TRUE(denied_in_thread);
  EXPECT_TRUE(Create(u"E:\\locked\\main2.qvn"));
}

TEST_F(ImpersonationTest, AnInvalidTokenIsRefusedAndScopedSelfLeavesForAWhile) {
  Token closed("nobody", kNobody, kNobody, {kNobody});
  closed.Close();
  EXPECT_FALSE(ImpersonateLoggedOnUser(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  Token moved = std::move(nobody_);
  EXPECT_FALSE(nobody_.valid());
  ASSERT_TRUE(ImpersonateLoggedOnUser(moved));
  {
    ScopedSelf self;
    EXPECT_FALSE(IsImpersonating());
    EXPECT_TRUE(Create(u"E:\\locked\\self.qvn"));
  }
  EXPECT_TRUE(IsImpersonating());
  EXPECT_FALSE(Create(u"E:\\locked\\again.qvn"));
}

// The layer's own root-only state stays usable on an impersonating thread,
// even when the host database has to be opened afresh.
TEST_F(ImpersonationTest, TheHostTablesStayReachableWhileImpersonating) {
  ASSERT_TRUE(ImpersonateLoggedOnUser(nobody_));
  ResetHostForTest();
  EXPECT_TRUE(SetHostAccount({u"backup", kNobody, kNobody, {}}));
  EXPECT_TRUE(FindHostAccount(u"BACKUP").has_value());
  EXPECT_TRUE(IsImpersonating());
  EXPECT_FALSE(Create(u"E:\\locked\\still.qvn"));
}

}  // namespace
}  // namespace platform
