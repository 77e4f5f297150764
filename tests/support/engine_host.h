// A temporary host with the engine loaded into this process (the library's
// load routine run against it), unloaded again at the end of the test.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_host.h"

namespace qvn::test {

class EngineHost : public TempHost {
 public:
  explicit EngineHost(bool with_drives = true);
  ~EngineHost();

  // The Linux path of the process's log file.
  [[nodiscard]] std::string LogFile() const;
  // The log's lines (UTF-16LE decoded, "\r\n" removed).
  [[nodiscard]] std::vector<std::u16string> LogLines() const;
};

// Decodes UTF-16LE bytes.
[[nodiscard]] std::u16string DecodeUtf16(const std::string& bytes);

}  // namespace qvn::test
