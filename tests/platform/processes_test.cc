/*
 * Checks how a command line is split, how a program name is found, and how a child process starts,
 * ends and inherits. Splitting is a plain table without a host. The fixture's tests use a
 * temporary host and mostly start real Linux programs linked into its system folder. Run takes a
 * command from start to exit code, while tests about waiting, termination or failed starts call
 * the process functions directly. Output of the shell commands comes back through files in the
 * current directory, which is therefore set before the child starts.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/shared_section.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(SplitCommandLineTest, WindowsRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  };
  // The first token follows simpler rules than the rest, so most rows begin with a dummy p. In
  // "C:\Temp\\" the two backslashes give one and the quote closes; with a single backslash the
  // quote becomes text and the run swallows next. In """" the first quote opens, the middle two
  // give one literal quote, and the last closes.
  const Case cases[] = {
      {u"", {}},
      {u"  \t ", {}},
      {u"net stop vss", {u"net", u"stop", u"vss"}},
      {u"  net\t stop  ", {u"net", u"stop"}},
      // The program name: quotes group and vanish, backslashes are literal.
      {u"\"C:\\Program Files\\Quorvane\\QVNBackup.exe\" /s",
       {u"C:\\Program Files\\Quorvane\\QVNBackup.exe", u"/s"}},
      {u"C:\\Program\" \"Files\\a.exe x", {u"C:\\Program Files\\a.exe", u"x"}},
      {u"C:\\dir\\\"a b\" c", {u"C:\\dir\\a b", u"c"}},
      {u"\"\" x", {u"", u"x"}},
      // Arguments: quotes group, an empty pair is an empty argument.
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p \"\" c", {u"p", u"", u"c"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
      // Backslashes: literal unless before a quote.
      {u"p a\\b c\\\\d", {u"p", u"a\\b", u"c\\\\d"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},  // 2n + quote: n, quote groups
      {u"p a\\\"b", {u"p", u"a\"b"}},          // 2n+1 + quote: n, literal quote
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},    // three backslashes
      {u"p \"C:\\Temp\\\\\" next", {u"p", u"C:\\Temp\\", u"next"}},
      {u"p \"C:\\Temp\\\" next", {u"p", u"C:\\Temp\" next"}},
      {u"p trailing\\", {u"p", u"trailing\\"}},
      // A doubled quote inside a quoted run is a literal quote.
      {u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},
      {u"p \"\"\"\"", {u"p", u"\""}},
      {u"p \"\"\"x\"\" y\"", {u"p", u"\"x\" y"}},
      {u"p a\"\"b", {u"p", u"ab"}},  // outside quotes: two toggles
      {u"diskpart /s \"C:\\Program Files\\Quorvane\\dp.txt\"",
       {u"diskpart", u"/s", u"C:\\Program Files\\Quorvane\\dp.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.line));
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

class ProcessesTest : public ::testing::Test {
 protected:
  // The links are needed because a program is looked up in the program and system folders and
  // never through PATH.
  void SetUp() override {
    programs_ = host_.LinuxPath(GetProgramFolder());
    system_ = host_.LinuxPath(GetSystemDirectory());
    // The shell and sleep as stand-ins of the system folder.
    fs::create_symlink("/bin/sh", system_ + "/sh");
    fs::create_symlink("/bin/sleep", system_ + "/sleep");
  }

  // The mode is set after writing and replaces the old one entirely; the read-only form gives a
  // file that exists but cannot be run.
  static void MakeProgram(const std::string& path, bool executable = true) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  // Runs |command_line| to its end; its exit code.
  static uint32_t Run(std::u16string_view command_line) {
    Process p;
    EXPECT_TRUE(CreateProcess(command_line, CREATE_NO_WINDOW, &p)) << GetLastError();
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned. The
    // impossible code makes the caller's comparison fail instead of waiting on a process that
    // never started.
    if (!p.valid()) return ~0u;
    EXPECT_EQ(WaitForSingleObject(p, INFINITE), WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    return code;
  }

  qvn::test::TempHost host_;
  std::string programs_;
  std::string system_;
};

// A stand-in records each command it receives as one line of the root-only
// commands.log, whatever line breaks an argument holds.
TEST_F(ProcessesTest, AStandInRecordsEachCommandOnItsOwnLine) {
  host_.InstallPrograms();
  EXPECT_EQ(Run(u"net stop vss"), 0u);
  // The line break inside the argument must be written as \x0D\x0A; otherwise the log would show a
  // second command that was never given.
  EXPECT_EQ(Run(u"net stop \"vss\r\nnet start forged\""), 0u);
  const std::string log = host_.root() + "/commands.log";
  EXPECT_EQ(qvn::test::ReadFileBytes(log),
            "net stop vss\n"
            "net stop \"vss\\x0D\\x0Anet start forged\"\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProcessesTest, FindProgramSearchesProgramThenSystemFolder) {
  MakeProgram(programs_ + "/QVNBackup");
  MakeProgram(programs_ + "/both");
  // The same name in both folders shows which is searched first.
  MakeProgram(system_ + "/both");
  MakeProgram(system_ + "/net");
  MakeProgram(system_ + "/readonly", false);
  const std::string c = host_.LinuxPath(u"C:\\");
  fs::create_directories(c + "/work");
  MakeProgram(c + "/work/local");
  ASSERT_TRUE(SetCurrentDirectory(u"C:\\work"));

  struct Case {
    const char16_t* token;
    std::string found;  // empty: not found
  };
  // Case and a final .exe do not matter. A bare name is tried in the two folders only, while a
  // token with a folder in it is resolved as a Windows path. Existing is not enough: a file
  // without execute permission and a folder both count as not found.
  const Case cases[] = {
      {u"QVNBackup.exe", programs_ + "/QVNBackup"},
      {u"qvnbackup", programs_ + "/QVNBackup"},
      {u"QVNBACKUP.EXE", programs_ + "/QVNBackup"},
      {u"both", programs_ + "/both"},
      {u"net", system_ + "/net"},
      {u"net.exe", system_ + "/net"},
      {u"readonly", ""},
      {u"local", ""},  // never the current directory
      {u"local.exe", ""},
      {u"ls", ""},  // never PATH
      {u"", ""},
      {u".\\local.exe", c + "/work/local"},  // a path names its folder
      {u"C:\\work\\LOCAL", c + "/work/local"},
      {u"C:/work/local", c + "/work/local"},
      {u"C:\\WINDOWS\\system32\\net.exe", system_ + "/net"},
      {u"C:\\work\\missing.exe", ""},
      {u"C:\\work", ""},  // a folder
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(ToUtf8(k.token));
    // Clears the error of the previous row, which would otherwise satisfy the check below by
    // itself.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FindProgram(k.token), k.found);
    if (k.found.empty()) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST_F(ProcessesTest, ChildGetsArgumentsEnvironmentAndDirectory) {
  const std::string c = host_.LinuxPath(u"C:\\");
  fs::create_directories(c + "/Work Dir");
  ASSERT_TRUE(SetCurrentDirectory(u"C:\\Work Dir"));
  // The child writes to a relative name, so the file appears here only if the child runs in the
  // translated current directory.
  const std::string out = c + "/Work Dir/out.txt";
  // Quoted blanks, an escaped quote and UTF-16 beyond ASCII reach the child intact.
  EXPECT_EQ(
      Run(u"sh -c \"printf '%s|' \\\"$@\\\" \\\"$QVN_CWD\\\" \\\"$(pwd -P)\\\" > out.txt\" sh "
          u"\"a b\" c\\\"d \u00e9t\u00e9"),
      0u);
  // printf repeats its format for each argument: the three passed ones, then the Windows directory
  // from QVN_CWD, then the real Linux one. The sh after the script is $0 and is not printed. The
  // expected path is made canonical because pwd -P resolves links.
  EXPECT_EQ(qvn::test::ReadFileBytes(out), "a b|c\"d|\xC3\xA9t\xC3\xA9|C:\\Work Dir|" +
                                               fs::canonical(c + "/Work Dir").string() + "|");
}

TEST_F(ProcessesTest, ExitCodesWaitsAndTermination) {
  EXPECT_EQ(Run(u"sh -c \"exit 7\""), 7u);
  // A child ended by a signal reports 128 plus the signal's number, here 137.
  EXPECT_EQ(Run(u"sh -c \"kill -9 $$\""), 128u + 9);

  Process p;
  ASSERT_TRUE(CreateProcess(u"sleep 60", 0, &p));
  EXPECT_NE(p.pid(), 0u);
  EXPECT_NE(p.pid(), GetCurrentProcessId());
  EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(p, 30), WAIT_TIMEOUT);
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  // Asking a running child for its code succeeds and gives STILL_ACTIVE, so success alone does not
  // mean that it has ended.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(p, 3));
  // Waits before reading the code, since the child need not have ended when TerminateProcess
  // returns.
  EXPECT_EQ(WaitForSingleObject(p, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_OBJECT_0);  // stays ended
  EXPECT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 3u);  // the code TerminateProcess was given, as on Windows
  EXPECT_FALSE(TerminateProcess(p, 3));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  Process none;
  EXPECT_EQ(WaitForSingleObject(none, 0), WAIT_FAILED);
  EXPECT_FALSE(GetExitCodeProcess(none, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessesTest, StartFailures) {
  Process p;
  EXPECT_FALSE(CreateProcess(u"nosuchprogram /x", 0, &p));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(p.valid());
  EXPECT_FALSE(CreateProcess(u"", 0, &p));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    // The pattern is matched against the command line, and the same command runs normally once the
    // fault is out of scope.
    ScopedFault fault(FaultCall::kCreateProcess, u"sh *", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CreateProcess(u"sh -c \"exit 0\"", 0, &p));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  }
  EXPECT_EQ(Run(u"sh -c \"exit 0\""), 0u);
}

TEST_F(ProcessesTest, ChildInheritsNoDescriptorOfTheLayer) {
  const std::string out = host_.LinuxPath(u"C:\\") + "/fds.txt";
  ASSERT_TRUE(SetCurrentDirectory(u"C:\\"));
  // The descriptors of the redirection and of ls itself appear in each listing, so only a
  // comparison of two listings is meaningful.
  auto child_fds = [&] {
    Run(u"sh -c \"ls /proc/self/fd > fds.txt\"");
    return qvn::test::ReadFileBytes(out);
  };
  const std::string before = child_fds();
  ASSERT_FALSE(before.empty());
  // A mutex, an event, a shared section and a running child are held open together; a descriptor
  // leaked by one of them would add a number to the second listing.
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  Event e = CreateEvent(true, false, u"$$QVNEXITEVENT$");
  const std::byte initial[8] = {};
  SharedSection s = SharedSection::Attach("QVNDll", initial);
  Process sleeper;
  ASSERT_TRUE(CreateProcess(u"sleep 60", 0, &sleeper));
  ASSERT_TRUE(m.valid() && e.valid() && s.valid());
  EXPECT_EQ(child_fds(), before);
  // Ends the sleeper so that it does not outlive the test by up to a minute.
  EXPECT_TRUE(TerminateProcess(sleeper, 1));
  EXPECT_EQ(WaitForSingleObject(sleeper, INFINITE), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform
