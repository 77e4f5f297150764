/*
 * Lists or detaches the disks the attach library reports. The verb and the exact argument count
 * pick the branch, and whatever matches none falls through to the usage. Both forms of detach turn
 * the library's result into exit code 0 or 1, with the reason for a 1 on standard error.
 */
#include "tools/qvnhost_disk.h"

#include <cstdio>
#include <string>

#include "platform/attach.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

int RunDiskCommand(int argc, char** argv) {
  static constexpr const char* kUsage =
      "usage: qvnhost disk list | disk detach FILE | disk detach --all\n"
      "  the disks the VHD attach library attached: list them (number, SCSI address,\n"
      "  backend, state, letter, volume, file), detach one by its file or all of them\n";
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  const std::string verb = argc >= 2 ? argv[1] : "";
  if (verb == "list" && argc == 2) {
    for (const platform::AttachedDisk& d : platform::ListAttachedDisks()) {
      // A letter of 0 means the disk has none; the column is then left out, not padded.
      const std::string letter =
          d.letter != 0 ? std::string("  ") + static_cast<char>(d.letter) + ":" : "";
      std::printf(
          "disk %u  %s  %s  %s%s%s  %s  %s\n", d.disk,
          platform::ToUtf8(platform::ScsiAddressText(d.port, d.path_id, d.target, d.lun)).c_str(),
          d.backend.c_str(), d.online ? "online" : "offline", d.read_only ? " read-only" : "",
          letter.c_str(), platform::ToUtf8(d.volume_guid).c_str(),
          platform::ToUtf8(d.path).c_str());
    }
    return 0;
  }
  if (verb == "detach" && argc == 3) {
    // Tested before the argument is taken as a file, so "--all" cannot name a disk's file.
    if (std::string(argv[2]) == "--all") {
      const int left = platform::DetachAllVirtualDisks();
      if (left != 0) std::fprintf(stderr, "qvnhost: %d disk(s) stay attached (busy)\n", left);
      return left == 0 ? 0 : 1;
    }
    const int rc = platform::DetachVirtualDisk(platform::FromUtf8(argv[2]));
    if (rc != 0) std::fprintf(stderr, "qvnhost: detach failed: error %d\n", rc);
    return rc == 0 ? 0 : 1;
  }
  return platform::UsageError(kUsage);
}
