// The engine's log "QVN.log" and its process launcher.
//
// WriteLog appends one LogLine ("%4u/%2u/%2u  %2u:%2u:%2u - <level>: <message>\r\n",
// UTF-16LE, no byte-order mark) to the log beside the host program, whole lines
// across processes under the mutex "$$QVNWriteLog$$".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace qvn {

inline constexpr uint32_t LOG_INFO = 0;
inline constexpr uint32_t LOG_WARNING = 1;
inline constexpr uint32_t LOG_ERROR = 2;

// Appends one line at |level| with |format| filled from |args| (platform
// Format rules: %s a UTF-16 string, %d and %u integers). Returns 0 when nothing
// was written because the process has no log path or the level is above the
// shared LogThreshold; -1 in every other case, written or not.
int WriteLogV(uint32_t level, std::u16string_view format,
              std::span<const platform::FormatArg> args);

template <typename... Args>
int WriteLog(uint32_t level, std::u16string_view format, const Args&... args) {
  const platform::FormatArg list[] = {platform::ToFormatArg(args)..., platform::FormatArg(int64_t{0})};
  return WriteLogV(level, format, std::span<const platform::FormatArg>(list, sizeof...(Args)));
}

// Opens |path| for writing with full sharing (creating it if missing), appends
// |data| at its end and closes it. Returns the file's length before the write
// (low 32 bits), or -1 when it cannot be opened, positioned or written.
int32_t AppendLogFile(std::u16string_view path, std::span<const uint8_t> data);

// Sets the process's log path to "<folder of the host program>\Log\QVN.log",
// creating the folder, and rotates the log to ".bak" when it is larger than
// 2 MB. Called once by the library's load routine. Leaves the path empty when
// the host program's path cannot be had.
void InitLogPath();
// The process's log path; empty when the process writes no log.
[[nodiscard]] std::u16string LogPath();
// For tests: sets or clears the log path.
void SetLogPathForTest(std::u16string_view path);

// Runs |command_line| without a window and waits for it to end. 1 when the
// process was started, 0 when starting it failed ("CreateProc:CreateProcess
// failed." in the engine). A command line longer than the launcher's buffer
// (511 characters) is refused the same way, never cut into another command.
int CreateProc(std::u16string_view command_line);

}  // namespace qvn
