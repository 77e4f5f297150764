// qvntest_engine: a process that loads libQVNDll.so and acts on its shared
// state from the command line, for the multi-process tests.
//
//   status-get                  prints the shared status word
//   status-set N                sets it
//   name-get                    prints "<pending> <name>"
//   backup-now NAME             prints BackupNow's result
//   hold-single SECONDS         takes $$QVNSINGLE$$, prints "held PID", sleeps, exits without releasing
//   try-single                  prints the result of a 0 ms wait on $$QVNSINGLE$$
//   wait-single                 waits without limit, prints the result
//   wait-exit SECONDS           prints "signalled" when the exit event is set within SECONDS
//   set-exit | reset-exit       signals or resets the exit event
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/exports.h"
#include "platform/clock.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (cmd == "status-get") {
    std::printf("%d\n", GetBackupStatus());
  } else if (cmd == "status-set" && argc > 2) {
    SetBackupStatus(std::atoi(argv[2]));
  } else if (cmd == "name-get") {
    char16_t name[254];
    const unsigned pending = GetBackupName(name);
    std::printf("%u %s\n", pending, platform::ToUtf8(name).c_str());
  } else if (cmd == "backup-now" && argc > 2) {
    std::printf("%d\n", BackupNow(platform::FromUtf8(argv[2]).c_str()));
  } else if (cmd == "hold-single" && argc > 2) {
    platform::Mutex m = platform::CreateMutex(false, u"$$QVNSINGLE$$");
    if (platform::WaitForSingleObject(m, 0) != platform::WAIT_OBJECT_0) return 1;
    std::printf("held %u\n", platform::GetCurrentProcessId());
    platform::Sleep(static_cast<uint32_t>(std::atoi(argv[2])) * 1000u);
    std::_Exit(0);
  } else if (cmd == "try-single" || cmd == "wait-single") {
    platform::Mutex m = platform::CreateMutex(false, u"$$QVNSINGLE$$");
    const uint32_t r = platform::WaitForSingleObject(m, cmd == "try-single" ? 0 : platform::INFINITE);
    std::printf("%u\n", r);
    if (r == platform::WAIT_OBJECT_0 || r == platform::WAIT_ABANDONED) platform::ReleaseMutex(m);
  } else if (cmd == "wait-exit" && argc > 2) {
    platform::Event e = platform::CreateEvent(true, false, u"$$QVNEXITEVENT$");
    const uint32_t r = platform::WaitForSingleObject(e, std::atoi(argv[2]) * 1000u);
    std::printf("%s\n", r == platform::WAIT_OBJECT_0 ? "signalled" : "timeout");
  } else if (cmd == "set-exit" || cmd == "reset-exit") {
    platform::Event e = platform::CreateEvent(true, false, u"$$QVNEXITEVENT$");
    if (cmd == "set-exit") platform::SetEvent(e);
    else platform::ResetEvent(e);
  } else {
    return 2;
  }
  return 0;
}
