/*
 * Tries to open a file as another user in a forked child, whose exit status brings the result
 * back, and keeps a folder readable by everyone for as long as its object lives.
 */
#include "tests/support/other_account.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qvn::test {

int OpenAsOtherAccount(const std::string& path, uint32_t id) {
  const char* name = path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls in the child of a process that may have threads.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, id, id, id) != 0 ||
        ::syscall(SYS_setresuid, id, id, id) != 0) {
      ::_exit(255);
    }
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1; 255 comes from one that could not change its ids.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FolderOutsideHost::FolderOutsideHost(const std::string& host_root, const std::string& name)
    : path_(host_root + "-" + name) {
  namespace fs = std::filesystem;
  fs::create_directories(path_);
  // Set explicitly, because the umask cuts down the mode of a newly created folder.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

FolderOutsideHost::~FolderOutsideHost() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qvn::test
