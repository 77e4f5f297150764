/*
 * Runs the engine inside the test process for as long as one host object lives, and reads its log
 * back as text. LogLines finds the file through LogFile and decodes it with DecodeUtf16, which
 * other fixtures use too.
 */
#include "tests/support/engine_host.h"

#include <gtest/gtest.h>

#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/paths.h"

namespace qvn::test {

EngineHost::EngineHost(bool with_drives) : TempHost(with_drives) {
  qvn::DetachEngineForTest();
  qvn::DllMain();
}

// This body runs before the TempHost destructor, so the engine is detached while its host still
// exists.
EngineHost::~EngineHost() { qvn::DetachEngineForTest(); }

std::string EngineHost::LogFile() const {
  const std::u16string path = qvn::LogPath();
  if (path.empty()) return {};
  return platform::ToLinuxPath(path).value_or(std::string());
}

std::u16string DecodeUtf16(const std::string& bytes) {
  std::u16string text;
  // An odd last byte is dropped, as it cannot form a unit.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return text;
}

std::vector<std::u16string> EngineHost::LogLines() const {
  const std::u16string text = DecodeUtf16(ReadFileBytes(LogFile()));
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Text after the last line break still counts as a line, but a closing line break adds no
    // empty one: "a\r\nb\r\n" gives two lines.
    const size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace qvn::test
