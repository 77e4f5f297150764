// cmd: the stand-in of the system's command interpreter, for the one form the
// system runs: `cmd /c "echo TEXT | PROGRAM"`. It is no shell: PROGRAM (a
// command line without the interpreter's operators) is started through the
// host's launcher (platform/processes.h) with TEXT and a line end as its
// standard input, as the pipe would give it, and cmd ends with its exit code.
// Every command line it receives is appended to <host root>/commands.log
// first. Another command line gives the usage on standard error and exit
// code 2 (platform/usage.h); "cmd /?" (or --help) prints it; a PROGRAM that
// cannot be started gives the system's message and exit code 1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

constexpr const char* kUsage =
    "usage: cmd /c \"echo TEXT | PROGRAM\"\n"
    "  runs PROGRAM (found as the system finds programs) with TEXT as its input;\n"
    "  no other command, operator or variable is understood\n";

// The input a pipe may hold before the program starts reading.
constexpr size_t kMaxText = 4096;

bool HasOperator(std::string_view text, std::string_view operators) {
  return text.find_first_of(operators) != std::string_view::npos;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits "echo TEXT | PROGRAM"; false for anything else.
bool ParsePipe(std::string_view command, std::string* text, std::string* program) {
  command = Trimmed(command);
  if (command.size() < 5) return false;
  std::string head(command.substr(0, 5));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != "echo ") return false;
  const size_t bar = command.find('|');
  if (bar == std::string_view::npos || command.find('|', bar + 1) != std::string_view::npos) {
    return false;
  }
  // echo writes what stands between "echo " and the bar, blanks included.
  const std::string_view said = command.substr(5, bar - 5);
  const std::string_view run = Trimmed(command.substr(bar + 1));
  if (said.size() > kMaxText || run.empty() || HasOperator(said, "&<>^%()\"") ||
      HasOperator(run, "&<>^%()")) {
    return false;
  }
  *text = std::string(said) + "\r\n";
  *program = std::string(run);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("cmd", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  std::string text;
  std::string program;
  if (argc != 3 || (std::string_view(argv[1]) != "/c" && std::string_view(argv[1]) != "/C") ||
      !ParsePipe(argv[2], &text, &program)) {
    return platform::UsageError(kUsage);
  }
  // The program's standard input: a pipe already holding the text and closed
  // for writing, so the program reads the text and then its end.
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("cmd: pipe");
    return 1;
  }
  const bool written =
      ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fds[1]);
  if (!written || ::dup2(fds[0], STDIN_FILENO) < 0) {
    std::perror("cmd: input");
    return 1;
  }
  ::close(fds[0]);
  platform::Process process;
  if (!platform::CreateProcess(platform::FromUtf8(program), 0, &process)) {
    std::fprintf(stderr,
                 "'%s' is not recognized as an internal or external command,\n"
                 "operable program or batch file.\n",
                 program.c_str());
    return 1;
  }
  (void)platform::WaitForSingleObject(process, platform::INFINITE);
  uint32_t code = 1;
  platform::GetExitCodeProcess(process, &code);
  return static_cast<int>(code & 0xFF);
}
