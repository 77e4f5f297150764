#include "engine/log.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include "engine/log_file.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr size_t kLogPathUnits = 512;
constexpr size_t kLineUnits = 4096;
constexpr size_t kMessageLimit = 2047;
constexpr int64_t kRotateAbove = 2 * 1024 * 1024;
constexpr size_t kCommandLineUnits = 512;

struct LogState {
  std::mutex lock;  // guards |path| only; lines are whole through the named mutex
  std::u16string path;
};

// The state is allocated once and never freed, so code that logs while static objects are being
// destroyed still finds it.
LogState& Log() {
  static LogState* state = new LogState;
  return *state;
}

// Moves the log to "<log>.bak" when it is larger than 2 MB.
[[maybe_unused]] void RotateLog(const std::u16string& path) {
  platform::File file = platform::CreateFile(
      path, platform::FILE_READ_ATTRIBUTES,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
  if (!file) return;
  int64_t size = 0;
  const bool have_size = platform::GetFileSizeEx(file, &size);
  file.Close();
  if (!have_size || size <= kRotateAbove) return;
  const std::u16string backup = path + u".bak";
  platform::DeleteFile(backup);
  platform::MoveFile(path, backup);
}

}  // namespace

void InitLogPath() {
#ifndef QVN_ENGINE_NO_LOG
  std::u16string path = LogFileOf(platform::GetModuleFileName());
  if (path.empty()) return;
  platform::CreateDirectory(path.substr(0, path.rfind(u'\\')));
  if (path.size() >= kLogPathUnits) return;
  RotateLog(path);
  std::lock_guard<std::mutex> guard(Log().lock);
  Log().path = std::move(path);
#endif
}

std::u16string LogPath() {
  std::lock_guard<std::mutex> guard(Log().lock);
  return Log().path;
}

void SetLogPathForTest(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(Log().lock);
  Log().path = std::u16string(path);
}

// Returns the offset where the data begins, cut to 32 bits, or -1 on failure. Seeking and writing
// are two steps, so the caller must hold the log mutex; otherwise two writers could find the same
// end and overwrite each other.
int32_t AppendLogFile(std::u16string_view path, std::span<const uint8_t> data) {
  // The log belongs to the engine, not to the backup account a run
  // impersonates.
  platform::ScopedSelf self;
  platform::File file = platform::CreateFile(
      path, platform::GENERIC_WRITE,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_ALWAYS, platform::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file) return -1;
  int64_t end = 0;
  if (!platform::SetFilePointerEx(file, 0, &end, platform::FILE_END)) return -1;
  uint32_t written = 0;
  if (!platform::WriteFile(file, data, &written)) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(end));
}

int WriteLogV(uint32_t level, std::u16string_view format,
              std::span<const platform::FormatArg> args) {
  const std::u16string path = LogPath();
  if (path.empty()) return 0;
  if (SharedState* s = Shared()) {
    if (static_cast<uint32_t>(s->LogThreshold.load()) < level) return 0;
  }
  const char16_t* level_text = LogLevelText(level);
  std::tm local{};
  if (!platform::LocalTime(platform::UnixTime(), &local)) return -1;
  std::u16string line = platform::Format(
      u"%4u/%2u/%2u  %2u:%2u:%2u - %s: ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
      local.tm_hour, local.tm_min, local.tm_sec, level_text);
  // Names and command lines come from outside: a line break in one must not
  // start a line of its own.
  std::u16string message = platform::EscapeControlCharacters(platform::FormatV(format, args));
  if (message.size() > kMessageLimit) message.resize(kMessageLimit);
  line += message;
  line += u"\r\n";
  if (line.size() > kLineUnits - 1) line.resize(kLineUnits - 1);

  platform::Mutex mutex = platform::CreateMutex(false, kWriteLogMutexName);
  if (!mutex) return -1;
  // An abandoned mutex is ours now: write the line and release it, so one
  // crash inside an append never leaves every later writer waiting.
  const uint32_t wait = platform::WaitForSingleObject(mutex, platform::INFINITE);
  if (wait == platform::WAIT_OBJECT_0 || wait == platform::WAIT_ABANDONED) {
    std::vector<uint8_t> bytes(line.size() * 2);
    for (size_t i = 0; i < line.size(); ++i) {
      platform::StoreLittleEndian16(bytes.data() + 2 * i, static_cast<uint16_t>(line[i]));
    }
    AppendLogFile(path, bytes);
    platform::ReleaseMutex(mutex);
  }
  return -1;
}

// Blocks without a time limit until the process ends. A result of 1 means it was started; its exit
// code is not read.
int CreateProc(std::u16string_view command_line) {
  // The launcher's buffer holds 511 characters; a longer command is refused
  // rather than cut into a different command that would still run.
  if (command_line.size() > kCommandLineUnits - 1) {
    WriteLog(LOG_ERROR, u"CreateProc:CreateProcess failed.");
    return 0;
  }
  platform::Process process;
  if (!platform::CreateProcess(command_line, platform::CREATE_NO_WINDOW, &process)) {
    WriteLog(LOG_ERROR, u"CreateProc:CreateProcess failed.");
    return 0;
  }
  (void)platform::WaitForSingleObject(process, platform::INFINITE);
  return 1;
}

}  // namespace qvn
