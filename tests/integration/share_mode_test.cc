// Share modes across real processes. The children are this test program
// started again through the launcher, running one of the disabled ShareChild
// tests below with the open they make described in QVN_SHARE_CHILD
// ("<Windows path>|<access>|<share mode>", numbers in hexadecimal).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test puts one process's open of a shared file against an open, delete or rename made by
// another process, and checks that the share modes decide the result. The parent creates two named
// events, starts a child and, when the child is to hold the file, waits for the first event before
// it tries its own call. Setting the second event lets the holder go. The child's outcome comes
// back only as its exit code: 0, an error number, or 99 when the child itself could not do its
// part.
constexpr int kBad = 99;
constexpr uint32_t kPatience = 60000;  // a bound on waits, never reached when all is well
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The open QVN_SHARE_CHILD asks for.
File OpenAsAsked() {
  const char* request = std::getenv("QVN_SHARE_CHILD");
  if (request == nullptr) std::_Exit(kBad);
  const std::string s(request);
  // For "C:\shared.qvn|80|7" a is 13 and b is 16: the path is the first 13 characters, the access
  // is the 2 characters after a, read as 0x80, and the share mode is 0x7. With no '|' at all, a +
  // 1 wraps to 0 and the second search finds nothing either.
  const size_t a = s.find('|'), b = s.find('|', a + 1);
  if (a == std::string::npos || b == std::string::npos) std::_Exit(kBad);
  return CreateFile(FromUtf8(s.substr(0, a)),
                    static_cast<uint32_t>(std::stoul(s.substr(a + 1, b - a - 1), nullptr, 16)),
                    static_cast<uint32_t>(std::stoul(s.substr(b + 1), nullptr, 16)), OPEN_EXISTING,
                    0);
}

// ------------------------------------------------------------- the children

// Opens, exits with the last error (0 when it opened).
TEST(ShareChild, DISABLED_TryOpen) {
  File f = OpenAsAsked();
  // _Exit bypasses the test framework's own exit code, so the parent reads the error itself. Linux
  // keeps only the low 8 bits of it.
  std::_Exit(f.valid() ? 0 : static_cast<int>(GetLastError()));
}

// Opens, sets "share-opened" and holds the file until "share-release" is set
// (or until it is killed).
TEST(ShareChild, DISABLED_Hold) {
  File f = OpenAsAsked();
  Event opened = OpenEvent(u"share-opened");
  Event release = OpenEvent(u"share-release");
  // Both events must exist by now. A child that fails here never sets "share-opened", so Holder
  // waits out its whole bound before it reports.
  if (!f.valid() || !opened.valid() || !release.valid()) std::_Exit(kBad);
  SetEvent(opened);
  std::_Exit(WaitForSingleObject(release, kPatience) == WAIT_OBJECT_0 ? 0 : kBad);
}

// ------------------------------------------------------------- the parent

class ShareModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto programs = ToLinuxPath(GetProgramFolder());
    ASSERT_TRUE(programs.has_value());
    // The link lets Start name the running test binary as "share_helper", whatever that binary is
    // called.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/share_helper");
    qvn::test::WriteFileBytes(host_.LinuxPath(kPath), "shared bytes");
    // Both are manual-reset and start unset. Once set they stay set, so they must be reset before
    // the next child relies on them.
    opened_ = CreateEvent(true, false, u"share-opened");
    release_ = CreateEvent(true, false, u"share-release");
    ASSERT_TRUE(opened_.valid() && release_.valid());
  }
  void TearDown() override {
    // No child outlives a failed test.
    SetEvent(release_);
    for (Process& p : children_) {
      // A holder ends by itself once released. One that does not is killed, and waited for so that
      // it is gone before the fixture's host is destroyed.
      if (WaitForSingleObject(p, 5000) == WAIT_TIMEOUT) {
        TerminateProcess(p, 1);
        (void)WaitForSingleObject(p, INFINITE);
      }
    }
  }

  Process& Start(const char* mode, uint32_t access, uint32_t share) {
    const std::string request = ToUtf8(kPath) + "|" + Hex(access) + "|" + Hex(share);
    ::setenv("QVN_SHARE_CHILD", request.c_str(), 1);
    Process p;
    // Without the flag for disabled tests the child would run nothing and exit with 0, which looks
    // just like a successful open.
    EXPECT_TRUE(CreateProcess(
        u"share_helper --gtest_also_run_disabled_tests --gtest_filter=ShareChild.DISABLED_" +
            FromUtf8(mode),
        CREATE_NO_WINDOW, &p))
        << GetLastError();
    children_.push_back(std::move(p));
    return children_.back();
  }
  // A child holding the file as asked, once it has it open.
  Process& Holder(uint32_t access, uint32_t share) {
    // A set state left by an earlier child would end the wait below before the new child has the
    // file open.
    ResetEvent(opened_);
    Process& p = Start("Hold", access, share);
    EXPECT_EQ(WaitForSingleObject(opened_, kPatience), WAIT_OBJECT_0);
    return p;
  }
  static uint32_t ExitCode(Process& p) {
    EXPECT_EQ(WaitForSingleObject(p, kPatience), WAIT_OBJECT_0);
    // Starts as kBad so that a failed query cannot pass for exit code 0.
    uint32_t code = kBad;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    return code;
  }
  static std::string Hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%x", v);
    return buffer;
  }

  static constexpr char16_t kPath[] = u"C:\\shared.qvn";
  qvn::test::TempHost host_;
  Event opened_, release_;
  std::list<Process> children_;  // stable references
};

TEST_F(ShareModeTest, AnotherProcesssOpenIsHonoured) {
  struct Case {
    uint32_t child_access, child_share, access, share;
    bool allowed;
  };
  // An open passes when each side's access is covered by the other's share mode. Row two fails
  // because the child shares only reading, row three because the parent does not share the writing
  // the child already has. Asking for attributes alone conflicts with nothing, even with share
  // mode 0 on both sides.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, kShareAll, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
      {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, true},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       GENERIC_READ | GENERIC_WRITE, kShareAll, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "child " << c.child_access << "/"
                                    << c.child_share << " parent " << c.access << "/" << c.share);
    // Still set from the previous round, it would let the new child exit at once and drop its open
    // before the parent tries.
    ResetEvent(release_);
    Process& child = Holder(c.child_access, c.child_share);
    File f = CreateFile(kPath, c.access, c.share, OPEN_EXISTING, 0);
    EXPECT_EQ(f.valid(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    SetEvent(release_);
    EXPECT_EQ(ExitCode(child), 0u);
  }
}

TEST_F(ShareModeTest, AnOpenWithoutDeleteSharingStopsDeleteAndRename) {
  Process& child = Holder(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(DeleteFile(kPath));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFile(kPath, u"C:\\moved.qvn"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  SetEvent(release_);
  EXPECT_EQ(ExitCode(child), 0u);
  // The same calls now succeed, so the refusals came from the child's open alone.
  EXPECT_TRUE(MoveFile(kPath, u"C:\\moved.qvn"));
  EXPECT_TRUE(DeleteFile(u"C:\\moved.qvn"));
}

TEST_F(ShareModeTest, TheChildIsRefusedWhatTheParentDenies) {
  {
    // The block closes this handle before the second child tries the same open.
    File mine = CreateFile(kPath, GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_TRUE(mine.valid());
    EXPECT_EQ(ExitCode(Start("TryOpen", GENERIC_READ, kShareAll)), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(ExitCode(Start("TryOpen", GENERIC_READ, kShareAll)), 0u);
}

// The locks go with the descriptor: a holder that is killed leaves nothing stale.
TEST_F(ShareModeTest, AKilledHolderLeavesNothingBehind) {
  Process& child = Holder(GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_FALSE(CreateFile(kPath, GENERIC_READ, kShareAll, OPEN_EXISTING, 0).valid());
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(TerminateProcess(child, 1));
  // Waits until the killed process is gone; only then can the exclusive open below be expected to
  // succeed.
  EXPECT_EQ(ExitCode(child), 1u);
  // The File is a temporary that closes at the end of this statement, so it does not stand in the
  // way of DeleteFile.
  EXPECT_TRUE(CreateFile(kPath, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0).valid());
  EXPECT_TRUE(DeleteFile(kPath));
}

}  // namespace
}  // namespace platform
