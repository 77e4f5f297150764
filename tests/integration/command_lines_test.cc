// The programs a user calls, run as a user would on a host: each command
// line's exit code and the first line it prints (to standard output for
// --help, else to standard error; sc and net print their results to
// standard output, as the system's own do). One code for usage errors, 2,
// in every program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings_key.h"
#include "platform/objects.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs |program| (a path under the build's bin folder) with |args| through
// the shell, with |env| ("NAME=value ..." or empty) before it.
Result RunProgram(const std::string& root, const std::string& program,
                  const std::vector<std::string>& args, const std::string& env) {
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string command = "cd " + quoted(root) + " && env " + env + " " +
                        quoted(std::string(QVN_BUILD_BIN_DIR) + "/" + program);
  for (const std::string& a : args) command += " " + quoted(a);
  command += " >" + quoted(root + "/out.txt") + " 2>" + quoted(root + "/err.txt") + " </dev/null";
  Result r;
  const int status = std::system(command.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::ReadFileBytes(root + "/out.txt");
  r.err = test::ReadFileBytes(root + "/err.txt");
  return r;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class CommandLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.InstallPrograms(); }

  test::TempHost host_;
};

TEST_F(CommandLinesTest, FirstLineAndExitCodeOfEachCommandLine) {
  const std::string root = host_.root();
  const std::string log = root + "/programs/Log/QVN.log";
  const std::string empty = root + "/empty";
  fs::create_directories(empty);
  enum Stream { kOut, kErr };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    Stream stream;
    std::string first_line;             // exact; with |dated| the line's end after a time
    std::string also = {};              // a later line holds it
    std::function<void()> before = {};  // prepares the host
    std::string env = {};
    bool dated = false;
  };
  platform::Mutex held;
  // clang-format off
  const std::vector<Case> cases = {
      // qvnhost and its groups.
      {"qvnhost", {}, 2, kErr, "usage: qvnhost init [--programs DIR]"},
      {"qvnhost", {"--help"}, 0, kOut, "usage: qvnhost init [--programs DIR]"},
      {"qvnhost", {"frobnicate"}, 2, kErr, "qvnhost: unknown command frobnicate"},
      {"qvnhost", {"show"}, 1, kErr,
       "qvnhost: " + empty + " holds no host (\"qvnhost init\" makes one there; QVN_HOST names "
       "the host's folder)", {}, {}, "QVN_HOST=" + empty},
      {"qvnhost", {"volume", "--help"}, 0, kOut,
       "usage: qvnhost volume add X: --size 256M [--label TEXT] [--image FILE]", {}, {},
       "QVN_HOST=" + empty},
      {"qvnhost", {"volume", "add", "--help"}, 0, kOut,
       "usage: qvnhost volume add X: --size 256M [--label TEXT] [--image FILE]"},
      {"qvnhost", {"volume", "add", "E:"}, 2, kErr, "qvnhost volume add: --size is required"},
      {"qvnhost", {"volume", "add", "E:", "--size", "32M", "--files", "/nonexistent"}, 1, kErr,
       "qvnhost: --files /nonexistent: no such folder"},
      {"qvnhost", {"drive", "add", "D:"}, 2, kErr, "qvnhost drive add: --folder DIR is required"},
      {"qvnhost", {"drive", "add", "E:", "--folder", "/nonexistent"}, 1, kErr,
       "qvnhost: --folder /nonexistent: no such folder"},
      {"qvnhost", {"share", "add", "\\\\srv\\s", "--folder", "/nonexistent"}, 1, kErr,
       "qvnhost: --folder /nonexistent: no such folder"},
      {"qvnhost", {"pe", "--help"}, 0, kOut,
       "usage: qvnhost pe enter [--cd ISO] [--letter C:=E:]... [--cd-letter F:]"},
      {"qvnhost", {"pe", "enter", "--letter", "C"}, 2, kErr,
       "qvnhost pe: --letter wants C:=E:, not C"},
      {"qvnhost", {"pe", "enter", "--letter", "C:=X:"}, 1, kErr,
       "qvnhost pe: letter X: cannot be given in Windows PE"},
      {"qvnhost", {"pe", "start"}, 1, kErr,
       "qvnhost pe: the host is not in Windows PE (qvnhost pe enter)"},
      {"qvnhost", {"pe", "leave"}, 1, kErr, "qvnhost pe: the host is not in Windows PE"},
      {"qvnhost", {"handoff", "write", "C:\\point"}, 2, kErr,
       "usage: qvnhost handoff write POINT IMAGE..."},
      {"qvnhost", {"handoff", "write", "C:\\point", "C.qvn"}, 1, kErr,
       "qvnhost handoff: C.qvn is no image of the point"},
      {"qvnhost", {"reg", "get"}, 2, kErr, "usage: qvnhost reg get <HKLM|HKCU>\\<key> <value>"},
      {"qvnhost", {"reg", "get", "HKXX\\Software", "x"}, 2, kErr,
       "qvnhost reg: HKXX\\Software: the key must start with HKLM\\ or HKCU\\"},
      {"qvnhost", {"fact", "set", "ComputerName", "..\\..\\x"}, 1, kErr,
       "qvnhost fact: \"..\\..\\x\" cannot be the computer name: it holds one of \\ / : * ? \" < "
       "> |"},
      {"qvnhost", {"fact", "set", "ComputerName", "ABCDEFGHIJKLMNOP"}, 1, kErr,
       "qvnhost fact: \"ABCDEFGHIJKLMNOP\" cannot be the computer name: it is longer than 15 "
       "characters"},
      {"qvnhost", {"fact", "set", "ComputerName", ".."}, 1, kErr,
       "qvnhost fact: \"..\" cannot be the computer name: it is dots alone"},
      {"qvnhost", {"fact", "set", "ComputerName", "SERVER-7"}, 0, kErr, ""},
      {"qvnhost", {"log"}, 1, kErr,
       "qvnhost log: " + log + " does not exist (nothing was logged yet)"},
      {"qvnhost", {"log", "--tail"}, 2, kErr, "qvnhost log: unknown argument --tail"},
      {"qvnhost", {"service", "status"}, 1, kErr,
       "qvnhost service: Quorvane is not installed (qvnhost service install)"},
      {"qvnhost", {"service", "reload"}, 2, kErr, "qvnhost service: unknown command reload"},
      {"qvnhost", {"aik"}, 2, kErr, "usage: qvnhost aik install [FOLDER]"},
      {"qvnhost", {"filter", "--help"}, 0, kOut, "usage: qvnhost filter enable | disable"},
      // The worker.
      {"QVNBackup", {"--help"}, 0, kOut, "usage: QVNBackup [--quiet] realtime|daily|weekly|prune"},
      {"QVNBackup", {}, 2, kErr, "QVNBackup: no job given"},
      {"QVNBackup", {"hourly"}, 2, kErr, "QVNBackup: unknown job: hourly"},
      {"QVNBackup", {"custom"}, 2, kErr, "QVNBackup: custom needs the recovery point folder's name"},
      {"QVNBackup", {"weekly", "extra"}, 2, kErr, "QVNBackup: weekly takes no arguments"},
      // No settings key yet: the run fails, and says why.
      {"QVNBackup", {"weekly"}, 1, kErr,
       "QVNBackup weekly: failed (DoBackup -1); the last warnings and errors in " + log + ":",
       "Error: DoBackup: cannot open HKEY_LOCAL_MACHINE\\Software\\Quorvane (error 2)."},
      {"QVNBackup", {"weekly"}, 0, kErr,
       "QVNBackup weekly: no run made, nothing to back up: Destination of "
       "HKEY_LOCAL_MACHINE\\Software\\Quorvane is empty (error 0)",
       {}, [] { test::ConfigureRun(u"", u"C"); }},
      {"QVNBackup", {"--quiet", "weekly"}, 0, kErr, ""},
      {"QVNBackup", {"weekly"}, 0, kErr, "", {}, {}, "QVN_WORKER_QUIET=1"},
      // C: is no NTFS volume here: the run chooses none.
      {"QVNBackup", {"weekly"}, 1, kErr,
       "QVNBackup weekly: failed (DoBackup -1); the last warnings and errors in " + log + ":",
       "Error: BackupVolumes: No volume chosen.", [] { test::ConfigureRun(u"D:", u"C"); }},
      // A second run while another holds the run mutex.
      {"QVNBackup", {"weekly"}, 1, kErr,
       "QVNBackup weekly: failed (DoBackup -1); the last warnings and errors in " + log + ":",
       "Warning: BackupVolumes: another run holds $$QVNSINGLE$$, so this run is not made (wait "
       "result 258).",
       [&] { held = platform::CreateMutex(true, u"$$QVNSINGLE$$"); }},
      // The log as text: its first line is the first job's.
      {"qvnhost", {"log"}, 0, kOut, " -   Error: DoBackup:RegOpenKeyEx failed.",
       "Warning: BackupVolumes: another run holds $$QVNSINGLE$$", [&] {
         platform::ReleaseMutex(held);
         held.Close();
       }, {}, true},
      // An NTFS C: now: a weekly job makes its base; a realtime job then needs the
      // filter, which does not serve C:.
      {"QVNBackup", {"weekly"}, 0, kErr,
       "QVNBackup weekly: done, a recovery point was made, retention applied", {},
       [&] {
         test::NtfsVolumeOptions options;
         options.size = 16 << 20;
         options.folder = root + "/drives/C";
         test::AddNtfsVolume(host_, u'C', options);
       }},
      {"QVNBackup", {"realtime"}, 1, kErr,
       "QVNBackup realtime: failed (DoBackup -1); the last warnings and errors in " + log + ":",
       "Warning: BackupVolumes: C: is not served by the volume filter, which realtime and daily "
       "runs need for their incremental and cumulative images (error ",
       {}, "QVN_CLOCK_OFFSET=60"},
      // The service program from a console.
      {"QVNsvr", {"--help"}, 0, kOut, "usage: QVNsvr"},
      {"QVNsvr", {"start"}, 2, kErr, "QVNsvr: it takes no arguments"},
      {"QVNsvr", {}, 0, kErr,
       "QVNsvr: not started as the service Quorvane, nothing done (qvnhost service start starts "
       "it; QVNsvr --help)"},
      // The desktop client where no display is.
      {"QVNClient", {"auto"}, 1, kErr,
       "QVNClient: no display to show its windows on (DISPLAY is not set); start it in a "
       "desktop session, or with QT_QPA_PLATFORM=offscreen", {}, {},
       "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"},
      // The recovery client takes no arguments.
      {"QVNDRClient", {"--help"}, 0, kOut, "usage: QVNDRClient"},
      {"QVNDRClient", {"auto"}, 2, kErr, "QVNDRClient: it takes no arguments"},
      {"QVNDRClient", {}, 1, kErr,
       "QVNDRClient: no display to show its windows on (DISPLAY is not set); start it in a "
       "desktop session, or with QT_QPA_PLATFORM=offscreen", {}, {},
       "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"},
      // The stand-ins.
      {"standins/sc", {"/?"}, 0, kOut,
       "usage: sc create NAME binPath= CMD [start= boot|system|auto|demand|disabled]"},
      {"standins/sc", {}, 2, kErr,
       "usage: sc create NAME binPath= CMD [start= boot|system|auto|demand|disabled]"},
      {"standins/sc", {"pause", "Quorvane"}, 2, kErr, "sc: unknown command pause"},
      {"standins/sc", {"create", "Quorvane"}, 2, kErr, "sc: create needs binPath= CMD"},
      {"standins/sc", {"query", "Quorvane"}, 1, kOut, "[SC] OpenService FAILED 1060:"},
      {"standins/net", {"--help"}, 0, kOut, "The syntax of this command is:"},
      {"standins/net", {"frob"}, 2, kErr, "The syntax of this command is:"},
      {"standins/net", {"use", "X:", "/delete"}, 1, kOut, "System error 2250 has occurred."},
      {"standins/sc", {"description", "Quorvane"}, 2, kErr,
       "sc: description takes a service name and a text"},
      {"standins/cmd", {"/?"}, 0, kOut, "usage: cmd /c \"echo TEXT | PROGRAM\""},
      // Only the one pipe form: no second command, no redirection, no variable.
      {"standins/cmd", {"/c", "dir"}, 2, kErr, "usage: cmd /c \"echo TEXT | PROGRAM\""},
      {"standins/cmd", {"/c", "echo x | diskpart & del y"}, 2, kErr,
       "usage: cmd /c \"echo TEXT | PROGRAM\""},
      {"standins/cmd", {"/c", "echo %PATH% | diskpart"}, 2, kErr,
       "usage: cmd /c \"echo TEXT | PROGRAM\""},
      {"standins/cmd", {"/c", "echo automount | nosuchprogram"}, 1, kErr,
       "'nosuchprogram' is not recognized as an internal or external command,"},
      {"standins/cmd", {"/c", "echo automount | diskpart"}, 0, kOut,
       "Automatic mounting of new volumes enabled."},
      {"standins/msiexec", {"/?"}, 0, kOut,
       "usage: msiexec /i PACKAGE [ADDLOCAL=FEATURE,...|ALL] [PROPERTY=VALUE ...] [/qn]"},
      {"standins/msiexec", {"/x", "a.msi"}, 2, kErr, "msiexec: unknown option /x"},
      {"standins/msiexec", {"/i", "missing.msi", "/qn"}, 1, kErr,
       "This installation package could not be opened. Verify that the package exists and that "
       "you can access it, or contact the application vendor to verify that this is a valid "
       "Windows Installer package."},
      {"QVNinsDrv", {"--help"}, 0, kOut, "usage: QVNinsDrv -i | -f | -u"},
      {"QVNinsDrv", {}, 2, kErr, "usage: QVNinsDrv -i | -f | -u"},
      {"QVNinsDrv", {"-x"}, 2, kErr, "usage: QVNinsDrv -i | -f | -u"},
      {"QVNinsDrv", {"-i"}, 255, kErr,
       "QVNinsDrv: Windows 4.0 is not supported (5.1, 5.2, 6.0 and 6.1 are); nothing changed",
       {}, [] { platform::SetMachineFact("WindowsVersion", u"4.0.1381"); }},
      {"standins/wpeutil", {"/?"}, 0, kOut, "Windows PE utility (stand-in)"},
      {"standins/wpeutil", {}, 2, kErr, "Windows PE utility (stand-in)"},
      {"standins/wpeutil", {"reboot"}, 0, kOut, "The computer restarts."},
      {"standins/wpeinit", {"--help"}, 0, kOut,
       "Windows PE start-up (stand-in): wpeinit, recorded only"},
      {"standins/qvnfilterd", {"--help"}, 0, kOut, "usage: qvnfilterd [--daemon]"},
      {"standins/qvnfilterd", {"--foreground"}, 2, kErr,
       "qvnfilterd: unknown argument --foreground"},
      {"aik/PETools/copype.cmd", {"/?"}, 0, kOut, "usage: copype.cmd <x86 | amd64> <destination>"},
      {"aik/PETools/copype.cmd", {"arm", "C:\\pe"}, 2, kErr,
       "copype.cmd: unknown architecture \"arm\" (x86 or amd64)"},
      {"aik/x86/imagex", {"--help"}, 0, kOut,
       "usage: imagex /mountrw <image file> <image number> <mount path>"},
      {"aik/x86/imagex", {"/export"}, 2, kErr,
       "usage: imagex /mountrw <image file> <image number> <mount path>"},
      {"aik/x86/oscdimg", {"/?"}, 0, kOut,
       "usage: oscdimg [-n] [-m] [-o] [-b<boot file>] [-l<label>] <source> <target>"},
      {"aik/x86/oscdimg", {"-z", "a", "b"}, 2, kErr,
       "usage: oscdimg [-n] [-m] [-o] [-b<boot file>] [-l<label>] <source> <target>"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string line = c.env + " " + c.program;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    if (c.before) c.before();
    const Result r = RunProgram(root, c.program, c.args, c.env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string& text = c.stream == kOut ? r.out : r.err;
    if (c.dated) {
      const std::string first = FirstLine(text);
      EXPECT_EQ(first.substr(std::min(first.size(), size_t{20})), c.first_line) << text;
    } else {
      EXPECT_EQ(FirstLine(text), c.first_line) << text;
    }
    if (!c.also.empty()) {
      EXPECT_NE(text.find('\n'), std::string::npos);
      EXPECT_NE(text.find(c.also, text.find('\n')), std::string::npos) << text;
    }
  }
}

// `qvnhost log --follow` shows the lines as they are added (UTF-16LE in the
// file, UTF-8 out), a line still being written once it is whole, and the
// log begun afresh after it was moved aside.
TEST_F(CommandLinesTest, LogFollowShowsLinesAsTheyCome) {
  const std::string root = host_.root();
  const std::string log = root + "/programs/Log/QVN.log";
  fs::create_directories(root + "/programs/Log");
  auto append = [&](const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    std::ofstream(log, std::ios::binary | std::ios::app) << bytes;
  };
  append(u"2026/ 3/ 4   5: 6: 7 -    Info: first \u00e9\r\n");
  ASSERT_EQ(std::system(("QVN_SLEEP_DIVISOR=10 " + std::string(QVN_BUILD_BIN_DIR) +
                         "/qvnhost log --follow >" + root + "/follow.txt 2>&1 & echo $! >" + root +
                         "/follow.pid")
                            .c_str()),
            0);
  const pid_t pid = std::stoi(test::ReadFileBytes(root + "/follow.pid"));
  auto shown = [&](const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (test::ReadFileBytes(root + "/follow.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(shown("2026/ 3/ 4   5: 6: 7 -    Info: first \xc3\xa9\n"));
  append(u"2026/ 3/ 4   5: 6: 8 - Warning: sec");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  append(u"ond\r\n");
  EXPECT_TRUE(shown("Warning: second\n"));
  fs::rename(log, log + ".bak");
  append(u"2026/ 3/ 4   5: 6: 9 -   Error: third\r\n");
  EXPECT_TRUE(shown("Error: third\n"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test::ReadFileBytes(root + "/follow.txt").find("sec\n"), std::string::npos)
      << "a line is shown whole";
}

}  // namespace
}  // namespace qvn
