/*
 * Prints the log from a byte offset kept between reads, so that following shows just what was
 * added. Each pass reads from the offset, splits the bytes into lines, prints them and moves the
 * offset past the bytes used. Without --follow the first pass ends the loop; with it the loop
 * pauses and goes round again.
 */
#include "tools/qvnhost_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/log_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kUsage =
    "usage: qvnhost log [--follow]\n"
    "  shows the engine's log (Log/QVN.log in the host's program folder, where every\n"
    "  program of the host writes it) as text; --follow keeps showing the lines added\n"
    "  until interrupted\n";

// How often --follow looks at the log.
constexpr uint32_t kFollowPauseMs = 500;

}  // namespace

int RunLogCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--follow") == 0 || std::strcmp(argv[i], "-f") == 0) {
      follow = true;
    } else {
      return platform::UsageError(kUsage, std::string("qvnhost log: unknown argument ") + argv[i]);
    }
  }
  // Every program of the host runs from its program folder, so qvnhost's own
  // log path is the engine's.
  const std::u16string path = qvn::LogFileOf(platform::GetModuleFileName());
  const std::string shown = platform::ToLinuxPath(path).value_or(platform::ToUtf8(path));
  int64_t offset = 0;
  for (;;) {
    std::vector<uint8_t> bytes;
    int64_t length = 0;
    if (qvn::ReadLogBytes(path, offset, &bytes, &length)) {
      if (length < offset) {
        // Moved aside and begun afresh.
        offset = 0;
        continue;
      }
      size_t used = 0;
      for (const std::u16string& line : qvn::SplitLogLines(bytes, &used)) {
        std::printf("%s\n", platform::ToUtf8(line).c_str());
      }
      // Output to a pipe or file is buffered in blocks, so without this a follower would see lines
      // late.
      std::fflush(stdout);
      // Bytes the splitter did not use are not skipped; the next pass reads them again.
      offset += static_cast<int64_t>(used);
    } else if (!follow) {
      // With --follow a missing log is no error, and the loop waits for it to appear.
      std::fprintf(stderr, "qvnhost log: %s does not exist (nothing was logged yet)\n",
                   shown.c_str());
      return 1;
    }
    if (!follow) return 0;
    platform::Sleep(kFollowPauseMs);
  }
}
