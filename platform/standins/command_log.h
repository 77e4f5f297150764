// What every stand-in program does first: append the command line it received
// to <host root>/commands.log, one line each, arguments quoted where needed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/host.h"
#include "platform/text.h"

namespace standins {

// One argument as a command line holds it: quoted when it has a blank or is empty.
inline std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The line of a command: control characters in an argument are escaped, so
// each command stays one line. The log is root-only, as the host's other
// state, and each line goes out in one append.
inline void RecordCommandLine(const char* program, int argc, char** argv) {
  std::string line = program;
  for (int i = 1; i < argc; ++i) line += " " + Quoted(argv[i]);
  line = platform::EscapeControlCharacters(line) + "\n";
  const int fd = ::open(platform::HostPath("commands.log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace standins
