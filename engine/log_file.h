// The engine's log "QVN.log" as a file: where it lies, its level texts, and
// reading it back (the worker's outcome lines, `qvnhost log`). Header-only,
// so programs that do not link the engine (qvnhost) read it by the same
// rules the engine writes it (engine/log.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace qvn {

// The level texts of a LogLine: LOG_INFO (0), LOG_WARNING (1), LOG_ERROR (2),
// anything else.
[[nodiscard]] inline const char16_t* LogLevelText(uint32_t level) {
  switch (level) {
    case 0:
      return u"   Info";
    case 1:
      return u"Warning";
    case 2:
      return u"  Error";
    default:
      return u"  Other";
  }
}

// The log of the host program |program_path| (Windows form, as
// GetModuleFileName gives it): "<its folder>\Log\QVN.log"; empty when the
// path names no folder.
[[nodiscard]] inline std::u16string LogFileOf(std::u16string_view program_path) {
  const size_t slash = program_path.rfind(u'\\');
  if (program_path.empty() || slash == std::u16string_view::npos) return {};
  return std::u16string(program_path.substr(0, slash)) + u"\\Log\\QVN.log";
}

// The level of a LogLine ("yyyy/mm/dd  hh:mm:ss - <level>: message"): 0..3
// by its level text, -1 for a line of another shape.
[[nodiscard]] inline int LogLineLevel(std::u16string_view line) {
  const size_t dash = line.find(u" - ");
  if (dash == std::u16string_view::npos || line.size() < dash + 3 + 7 + 2 ||
      line.substr(dash + 10, 2) != u": ") {
    return -1;
  }
  const std::u16string_view text = line.substr(dash + 3, 7);
  for (uint32_t level = 0; level <= 3; ++level) {
    if (text == LogLevelText(level)) return static_cast<int>(level);
  }
  return -1;
}

// The whole lines of UTF-16LE log bytes, "\r\n" taken off; *used is the
// number of bytes they took (what follows is a line still being written).
[[nodiscard]] inline std::vector<std::u16string> SplitLogLines(std::span<const uint8_t> bytes,
                                                               size_t* used) {
  std::vector<std::u16string> lines;
  std::u16string line;
  *used = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = platform::LoadLittleEndian16(&bytes[i]);
    if (c == u'\n' && !line.empty() && line.back() == u'\r') {
      line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
      *used = i + 2;
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

// The log's bytes from |offset| to its end, read with full sharing, so the
// engine's writers go on meanwhile. False when the log does not open (none
// yet); *length gets its length.
inline bool ReadLogBytes(std::u16string_view path, int64_t offset, std::vector<uint8_t>* bytes,
                         int64_t* length) {
  bytes->clear();
  *length = 0;
  platform::File file = platform::CreateFile(
      path, platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
  if (!file || !platform::GetFileSizeEx(file, length)) return false;
  if (offset >= *length) return true;
  if (!platform::SetFilePointerEx(file, offset, nullptr, platform::FILE_BEGIN)) return false;
  bytes->resize(static_cast<size_t>(*length - offset));
  uint32_t read = 0;
  if (!platform::ReadFile(file, *bytes, &read)) return false;
  bytes->resize(read);
  return true;
}

}  // namespace qvn
