// qvnfilterd: the host's volume filter (doc/filter.md).
//
//   qvnfilterd [--daemon]
//
// Serves "<host>/filter/mnt/<letter>" for every tracked volume and answers
// the filter's control codes on "<host>/filter/control.sock" until SIGTERM,
// then writes the change maps. With --daemon it goes to the background, its
// output to "<host>/filter/qvnfilterd.log"; the first process exits 0 once
// the mount and the socket are up, 1 when setting up failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/filter/filter_daemon.h"
#include "platform/filter_client.h"
#include "platform/usage.h"

namespace {

void NotifyReady(void* context) {
  int* fd = static_cast<int*>(context);
  if (*fd < 0) return;
  const char ok = 'R';
  if (::write(*fd, &ok, 1) != 1) {
  }
  ::close(*fd);
  *fd = -1;
}

// Forks; the parent waits for the child's word and exits with it. Returns
// in the child, with *ready_fd the pipe to report on.
void Daemonize(const std::string& log_path, int* ready_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("qvnfilterd: pipe");
    ::_exit(1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("qvnfilterd: fork");
    ::_exit(1);
  }
  if (pid > 0) {
    ::close(fds[1]);
    char word = 0;
    ssize_t n;
    do {
      n = ::read(fds[0], &word, 1);
    } while (n < 0 && errno == EINTR);
    ::_exit(n == 1 && word == 'R' ? 0 : 1);
  }
  ::close(fds[0]);
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  if (log_fd >= 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
  }
  if (null_fd > 2) ::close(null_fd);
  if (log_fd > 2) ::close(log_fd);
  if (::chdir("/") != 0) {
  }
  *ready_fd = fds[1];
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr const char* kUsage =
      "usage: qvnfilterd [--daemon]\n"
      "  the host's volume filter; \"qvnhost filter start\" starts it as a daemon\n";
  bool background = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemon") == 0) {
      background = true;
    } else if (platform::IsHelpArgument(argv[i])) {
      return platform::PrintHelp(kUsage);
    } else {
      return platform::UsageError(kUsage, std::string("qvnfilterd: unknown argument ") + argv[i]);
    }
  }
  const std::string folder = platform::FilterFolder();
  ::mkdir(folder.c_str(), 0700);
  int ready_fd = -1;
  if (background) Daemonize(folder + "/qvnfilterd.log", &ready_fd);

  platform::filter::FilterDaemon daemon(folder);
  std::string error;
  if (!daemon.Setup(&error) || !daemon.StartControl(&error)) {
    std::fprintf(stderr, "qvnfilterd: %s\n", error.c_str());
    return 1;
  }
  daemon.Rescan();
  const int rc = platform::filter::RunFuse(&daemon, NotifyReady, &ready_fd);
  daemon.StopControl();
  // Nothing writes any more: the maps are final.
  daemon.SaveMaps();
  daemon.Cleanup();
  return rc;
}
