// qvnhost filter: the host's volume filter (doc/filter.md).
//
//   qvnhost filter enable | disable      "QVN" in the volume class's UpperFilters
//   qvnhost filter start | stop | status the daemon qvnfilterd
//   qvnhost filter control X: probe|granularity|bitmap|finish
//                                        one control code for volume X
//   qvnhost volume write X: OFFSET LENGTH  writes a test pattern through the filter
//   qvnhost volume mount X: --filter [--folder DIR]
//                                        X's ntfs-3g mount on the filter's file
#include "tools/qvnhost_filter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/change_map.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kUsage =
    "usage: qvnhost filter enable | disable\n"
    "       qvnhost filter start | stop | status\n"
    "       qvnhost filter control X: probe|granularity|bitmap|finish\n"
    "       qvnhost volume write X: OFFSET LENGTH\n"
    "       qvnhost volume mount X: --filter [--folder DIR]\n"
    "  the volume filter (the daemon qvnfilterd) tracks the blocks written to the\n"
    "  volumes mounted on it; realtime and daily jobs image only those volumes\n";

int Usage(const std::string& complaint = {}) { return platform::UsageError(kUsage, complaint); }

// Returns 1 so that a caller can report and leave in one statement; Usage() is for malformed
// commands instead.
int Failed(const std::string& what) {
  std::fprintf(stderr, "qvnhost filter: %s\n", what.c_str());
  return 1;
}

using qvnhost::ParseLetter;

// For D this gives \\.\D: without a closing backslash, which opens the volume itself; with one the
// path would mean its root folder.
std::u16string DeviceName(char16_t letter) { return std::u16string(u"\\\\.\\") + letter + u":"; }

// The test pattern: the byte at volume offset p is p % 251 + 1, never zero.
uint8_t PatternByte(int64_t p) { return static_cast<uint8_t>(p % 251 + 1); }

// Writes the pattern over the given range in chunks and flushes at the end. A failure midway
// leaves the chunks before it written.
int Write(char16_t letter, const char* offset_text, const char* length_text) {
  const int64_t offset = platform::ParseSize(offset_text);
  const int64_t length = platform::ParseSize(length_text);
  // Offset 0 is valid, but a length of 0 is refused, so the loop below has at least one chunk to
  // write.
  if (offset < 0 || length <= 0) return Usage();
  // Checked before the volume is opened for writing, so a drive the filter does not serve gets no
  // test data.
  if (!platform::FilterServes(letter)) {
    return Failed("the filter does not serve drive " + platform::ToUtf8(std::u16string(1, letter)) +
                  ":");
  }
  // The raw volume handle of a filtered drive stands on the filter's file.
  platform::File volume = platform::CreateFile(
      DeviceName(letter), platform::GENERIC_READ | platform::GENERIC_WRITE,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  if (!volume)
    return Failed("cannot open the volume (error " + std::to_string(platform::GetLastError()) +
                  ")");
  if (!platform::SetFilePointerEx(volume, offset, nullptr, platform::FILE_BEGIN)) {
    return Failed("cannot seek (error " + std::to_string(platform::GetLastError()) + ")");
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (int64_t done = 0; done < length;) {
    // The last chunk is cut to what remains: a length of 2500000 goes out as 1048576, 1048576 and
    // 402848 bytes.
    const size_t n = static_cast<size_t>(std::min<int64_t>(buffer.size(), length - done));
    // The value follows the position on the volume, not in the chunk, so overlapping writes agree.
    // Offset 250 gets 251 and offset 251 gets 1 again; as 251 is prime, data landing 512 bytes off
    // would show other values.
    for (size_t i = 0; i < n; ++i) buffer[i] = PatternByte(offset + done + static_cast<int64_t>(i));
    uint32_t written = 0;
    // A short write counts as a failure too. The offset reported is the start of the chunk, not
    // the exact byte where writing stopped.
    if (!platform::WriteFile(volume, std::span<const uint8_t>(buffer.data(), n), &written) ||
        written != n) {
      return Failed("write failed at " + std::to_string(offset + done) + " (error " +
                    std::to_string(platform::GetLastError()) + ")");
    }
    done += static_cast<int64_t>(n);
  }
  if (!platform::FlushFileBuffers(volume)) return Failed("flush failed");
  return 0;
}

// Takes the drive's recorded entry, changes its folder and mount kind, mounts it and stores the
// entry. Here argv[0] is already the first option after the drive letter.
int MountOnFilter(char16_t letter, int argc, char** argv) {
  std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
  if (!d || d->raw.empty())
    return Failed("no volume " + platform::ToUtf8(std::u16string(1, letter)) + ":");
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--filter") == 0) continue;
    if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
      // Made absolute because the entry is stored: a relative folder would depend on the working
      // directory of whoever reads it later.
      d->folder = std::filesystem::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  // Without --folder the folder already recorded is kept; an entry that has none gets drives/D
  // under the host root for drive D.
  if (d->folder.empty()) {
    d->folder = platform::HostRoot() + "/drives/" + platform::ToUtf8(std::u16string(1, letter));
  }
  d->mount = "filter";
  std::string error;
  // The mount comes before SetDrive, so when it fails this function stores no changed entry.
  if (!platform::MountFilteredDrive(*d, &error)) return Failed(error);
  if (!platform::SetDrive(*d)) return Failed("cannot record the drive");
  return 0;
}

// Turns the name into a control code with buffers sized for it, sends it and prints the reply in a
// form that suits the code. An unknown name returns before anything is sent.
int Control(char16_t letter, const std::string& name) {
  uint32_t code = 0;
  std::vector<uint8_t> in, out;
  std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
  if (name == "probe") {
    code = platform::IOCTL_PROBE;
  } else if (name == "granularity") {
    code = platform::IOCTL_GETGRANULARITY;
    out.resize(4);
  } else if (name == "bitmap") {
    code = platform::IOCTL_GETBITMAP;
    in.assign(8, 0);
    // The reply must have room for the whole volume's map, so its size comes from the recorded
    // length; a drive without an entry counts as length 0.
    out.resize(platform::ChangeMapBytes(d ? d->length : 0));
  } else if (name == "finish") {
    code = platform::IOCTL_FINISH;
  } else {
    return Usage();
  }
  const uint32_t error = platform::FilterControl(letter, code, in, &out);
  if (error != platform::ERROR_SUCCESS) {
    std::printf("%s failed: error %u\n", name.c_str(), error);
    return 1;
  }
  // The size test guards the four-byte load below.
  if (code == platform::IOCTL_GETGRANULARITY && out.size() == 4) {
    std::printf("%u\n", platform::LoadLittleEndian32(out.data()));
  } else if (code == platform::IOCTL_GETBITMAP) {
    // The written pieces, as runs of byte ranges.
    const int64_t g = platform::kFilterGranularity;
    const int64_t bits = static_cast<int64_t>(out.size()) * 8;
    std::printf("%zu pieces of %lld bytes\n", platform::CountMapBits(out),
                static_cast<long long>(g));
    // Each round skips a clear bit or prints one run of set bits, lowest bit of a byte first. With
    // g as the piece size, a first byte of 0x0E sets pieces 1 to 3 and prints g to 4g-1: j stops
    // one past the run, and the end shown is inclusive.
    for (int64_t i = 0; i < bits;) {
      if ((out[i / 8] >> (i % 8) & 1) == 0) {
        ++i;
        continue;
      }
      int64_t j = i;
      while (j < bits && (out[j / 8] >> (j % 8) & 1) != 0) ++j;
      std::printf("  %lld-%lld\n", static_cast<long long>(i * g),
                  static_cast<long long>(j * g - 1));
      // Going on from j and not i + 1 keeps the same run from being printed again, one piece
      // shorter each time.
      i = j;
    }
  } else {
    std::printf("ok\n");
  }
  return 0;
}

}  // namespace

bool IsFilterVolumeCommand(int argc, char** argv) {
  if (argc < 2) return false;
  if (std::strcmp(argv[1], "write") == 0) return true;
  if (std::strcmp(argv[1], "mount") != 0) return false;
  // The search covers all words after "mount", so --filter may stand before or after --folder.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--filter") == 0) return true;
  }
  return false;
}

// Serves two groups told apart by argv[0]. The "volume" branch returns on every path, so the
// commands below it belong to "filter" alone.
int RunFilterCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc < 2) return Usage();
  const std::string group = argv[0];
  const std::string command = argv[1];
  char16_t letter = 0;
  if (group == "volume") {
    if (argc < 3 || !ParseLetter(argv[2], &letter)) return Usage();
    if (command == "write" && argc == 5) return Write(letter, argv[3], argv[4]);
    // Drops the group, command and letter, so the callee's loop can start at index 0.
    if (command == "mount") return MountOnFilter(letter, argc - 3, argv + 3);
    return Usage();
  }
  if (command == "enable" || command == "disable") {
    const uint32_t rc = platform::SetFilterEnabled(command == "enable");
    if (rc != platform::ERROR_SUCCESS) return Failed("registry error " + std::to_string(rc));
    return 0;
  }
  std::string error;
  if (command == "start") {
    if (!platform::StartFilterDaemon(&error)) return Failed(error);
    return 0;
  }
  if (command == "stop") {
    if (!platform::StopFilterDaemon(&error)) return Failed(error);
    return 0;
  }
  if (command == "status") {
    std::printf("filter %s in UpperFilters\n", platform::FilterEnabled() ? "listed" : "not listed");
    // A daemon that is not running is an answer and not an error: the exit code is 0 either way,
    // and a script has to read the text.
    std::optional<std::string> status = platform::FilterStatus();
    if (!status) {
      std::printf("qvnfilterd not running\n");
      return 0;
    }
    std::printf("qvnfilterd running, pid %d\n%s", platform::FilterDaemonPid(), status->c_str());
    return 0;
  }
  if (command == "control" && argc == 4 && ParseLetter(argv[2], &letter)) {
    return Control(letter, argv[3]);
  }
  return Usage();
}
