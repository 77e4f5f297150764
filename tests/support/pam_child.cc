/*
 * Prepares a private PAM service folder and starts programs with pam_wrapper preloaded. The
 * constructor settles whether that can work; until it has set available_, there is no service
 * folder for AddService or a run to use. Services have to be written before the run that logs on
 * through them.
 */
#include "tests/support/pam_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>

#include "platform/error.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPatience = 120000;  // a bound never reached when all is well

std::string FindFirst(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (fs::exists(p)) return p;
  }
  return {};
}

}  // namespace

// A code other than 0, because gtest also ends with 0 when the filter matches no test.
int PamChildResult() { return ::testing::Test::HasFailure() ? 1 : kPamChildPassed; }

PamChild::PamChild(const std::string& host_root, std::string program)
    : program_(std::move(program)) {
  wrapper_ = FindFirst({"/usr/lib/x86_64-linux-gnu/libpam_wrapper.so", "/usr/lib/libpam_wrapper.so",
                        "/usr/lib64/libpam_wrapper.so"});
  matrix_ =
      FindFirst({"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so",
                 "/usr/lib/pam_wrapper/pam_matrix.so", "/usr/lib64/pam_wrapper/pam_matrix.so"});
  if (wrapper_.empty() || matrix_.empty()) {
    why_not_ = "pam_wrapper is not installed";
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  why_not_ = "pam_wrapper loads PAM with RTLD_DEEPBIND, which the address sanitizer refuses";
  return;
#endif
  const auto programs = platform::ToLinuxPath(platform::GetProgramFolder());
  if (!programs.has_value()) {
    why_not_ = "no program folder";
    return;
  }
  std::error_code ec;
  // The error goes unread, so a link left by an earlier PamChild of the same host does no harm.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/" + program_, ec);
  services_ = host_root + "/pam";
  fs::create_directories(services_);
  available_ = true;
}

void PamChild::AddService(const std::string& name, const std::string& passdb,
                          const std::string& lines) {
  // Both files land in the one service folder, so |name| and |passdb| must differ.
  const std::string line = " required " + matrix_ + " passdb=" + services_ + "/" + passdb + "\n";
  WriteFileBytes(services_ + "/" + name, "auth" + line + "account" + line);
  WriteFileBytes(services_ + "/" + passdb, lines);
}

uint32_t PamChild::Run(const std::string& suite, const std::string& name) {
  // Suite "Logon" and name "Good" select Logon.DISABLED_Good, which gtest skips without the first
  // flag.
  return RunCommand(program_ + " --gtest_also_run_disabled_tests --gtest_filter=" + suite +
                    ".DISABLED_" + name);
}

uint32_t PamChild::RunCommand(const std::string& command_line) {
  // pam_wrapper keeps its copy of the service folder in /tmp/pam.<c> and
  // removes any such folder it takes for stale, one another's included while
  // it is being set up, so children of test programs running side by side
  // take turns.
  const int turn = ::open("/tmp/qvn-pam-wrapper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  EXPECT_GE(turn, 0);
  if (turn >= 0) (void)::flock(turn, LOCK_EX);
  // Closing the descriptor gives up the lock, so the turn lasts until the child has ended,
  // whichever return is taken. O_CLOEXEC keeps the child from holding it longer.
  struct TurnEnds {
    int fd;
    ~TurnEnds() {
      if (fd >= 0) ::close(fd);
    }
  } turn_ends{turn};

  ::setenv("LD_PRELOAD", wrapper_.c_str(), 1);
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", services_.c_str(), 1);
  platform::Process p;
  const bool started =
      platform::CreateProcess(platform::FromUtf8(command_line), platform::CREATE_NO_WINDOW, &p);
  // Read before the cleanup calls below can change it.
  const uint32_t error = platform::GetLastError();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("PAM_WRAPPER");
  ::unsetenv("PAM_WRAPPER_SERVICE_DIR");
  EXPECT_TRUE(started) << error;
  // 0 cannot be taken for success, which is kPamChildPassed.
  if (!started) return 0;
  if (platform::WaitForSingleObject(p, kPatience) != platform::WAIT_OBJECT_0) {
    // The second wait lets the killed child end before its exit code is read.
    platform::TerminateProcess(p, 1);
    (void)platform::WaitForSingleObject(p, platform::INFINITE);
    ADD_FAILURE() << "the child did not end";
  }
  uint32_t code = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(p, &code));
  return code;
}

}  // namespace qvn::test
