// qvnhost volume: NTFS volumes of the host (doc/volumes.md).
//
//   qvnhost volume add X: --size 256M [--label TEXT] [--image FILE]
//                         [--disk FILE --offset BYTES] [--disk-number N]
//                         [--type fixed|removable|remote|cdrom] [--files DIR]
//                         [--copy SOURCE=\path\in\volume]... [--mount [--folder DIR]]
//   qvnhost volume list
//   qvnhost volume mount X: [--folder DIR] | unmount X:
//   qvnhost volume remove X: [--keep-image]
//
// "add" makes the volume with mkntfs in an image file (by default
// <host>/volumes/X.img) or, with --disk, in a disk image at --offset; fills
// it (--files: a folder's tree; --copy: one file) and records the drive with
// its raw backing, disk number and a new volume GUID. --mount mounts it
// read-write with ntfs-3g at its folder (by default <host>/drives/X), where
// the drive's files are then seen. "remove" unmounts, forgets the drive and
// deletes its image file (not a disk image other drives still use).
#include "tools/qvnhost_volume.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "platform/volume_tools.h"
#include "tools/qvnhost_args.h"

namespace {

namespace fs = std::filesystem;
using platform::DriveEntry;
using platform::DriveType;

// Turns one command line into work on an NTFS image file and on the host's table of drive entries.
// RunVolumeCommand checks the drive letter and hands the remaining words to one function per
// subcommand. Add builds and fills an image, may move it into a disk image, may mount it, and
// records the entry last. The mount, unmount and remove paths start from the copy that FindDrive
// returns, so a change to it lasts only once SetDrive is called. Platform helpers report failure
// through an error string, which Failed prints.
constexpr const char* kUsage =
    "usage: qvnhost volume add X: --size 256M [--label TEXT] [--image FILE]\n"
    "                         [--disk FILE --offset BYTES] [--disk-number N]\n"
    "                         [--type fixed|removable|remote|cdrom] [--files DIR]\n"
    "                         [--copy SOURCE=\\path]... [--mount [--folder DIR]]\n"
    "       qvnhost volume list\n"
    "       qvnhost volume mount X: [--folder DIR] [--filter] | volume unmount X:\n"
    "       qvnhost volume write X: OFFSET LENGTH\n"
    "       qvnhost volume remove X: [--keep-image]\n"
    "  add makes an NTFS volume (mkntfs) filled from the existing folder DIR (--files)\n"
    "  or files (--copy); mount folders are made when missing (default\n"
    "  <host>/drives/X). \"mount --filter\" mounts it on the volume filter, which\n"
    "  realtime and daily jobs need (qvnhost filter --help).\n";

int Usage(const std::string& complaint = {}) { return platform::UsageError(kUsage, complaint); }

// Returns 1 so that a caller can print the reason and leave with the exit code in one statement.
int Failed(const std::string& what) {
  std::fprintf(stderr, "qvnhost volume: %s\n", what.c_str());
  return 1;
}

using qvnhost::ParseLetter;

// Matches the exact lower-case words and leaves |type| untouched on a mismatch, so the caller's
// default survives. It accepts fewer types than TypeName can print.
bool ParseType(const std::string& text, DriveType* type) {
  if (text == "fixed") {
    *type = DriveType::kFixed;
  } else if (text == "removable") {
    *type = DriveType::kRemovable;
  } else if (text == "remote") {
    *type = DriveType::kRemote;
  } else if (text == "cdrom") {
    *type = DriveType::kCdrom;
  } else {
    return false;
  }
  return true;
}

const char* TypeName(DriveType type) {
  switch (type) {
    case DriveType::kRemovable:
      return "removable";
    case DriveType::kFixed:
      return "fixed";
    case DriveType::kRemote:
      return "remote";
    case DriveType::kCdrom:
      return "cdrom";
    case DriveType::kRamdisk:
      return "ramdisk";
    case DriveType::kNoRootDir:
      return "none";
    default:
      return "unknown";
  }
}

std::u16string NewVolumeGuid() {
  std::random_device random;
  // Two draws are joined into a 64-bit seed. The first is widened before the shift, because
  // shifting a 32-bit value by 32 is undefined.
  std::mt19937_64 gen((uint64_t{random()} << 32) ^ random());
  const uint64_t a = gen(), b = gen();
  // The text takes 38 characters with braces and hyphens, plus the terminating zero.
  char text[40];
  // The masks give the random bits the form of a version 4 GUID: the third group starts with 4 and
  // the fourth with 8, 9, a or b. Low bits 0xABC of |a| print as 4abc, and top bits 0xFFFF of |b|
  // become 0x3FFF | 0x8000, printed as bfff.
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF),
                static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return platform::FromUtf8(text);
}

// The narrowing cast keeps the character only for ASCII, which is enough for a drive letter.
std::string LetterText(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

// The NTFS path "/a/b" of a Windows-form "\a\b".
std::string NtfsPath(const std::string& windows) {
  std::string out = windows;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // Makes the path absolute without doubling a leading slash: "docs\a.txt" and "\docs\a.txt" both
  // become "/docs/a.txt", and an empty text becomes "/".
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// Fills a volume with the tree under |dir|: a flat folder through ntfscp,
// anything with subfolders through a temporary ntfs-3g mount of the image.
bool FillFromFolder(const std::string& image, const std::string& dir, std::string* error) {
  std::error_code ec;
  bool flat = true;
  // If the folder cannot be opened, the iterator equals the end at once and the loop is skipped,
  // so |ec| has to be tested before |flat| means anything. An empty folder counts as flat and
  // copies nothing.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) flat = false;
  }
  if (ec) {
    *error = dir + ": " + ec.message();
    return false;
  }
  if (flat) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!platform::NtfsCopyIn(image, e.path().string(), "/" + e.path().filename().string(),
                                error)) {
        return false;
      }
    }
    return true;
  }
  // The temporary mount folder sits beside the image, for example E.img.fill for E.img.
  const std::string mount = image + ".fill";
  fs::create_directories(mount);
  // This entry only carries the image and folder to the mount call. It is not passed to SetDrive,
  // so the drive table does not see it.
  DriveEntry temp;
  temp.raw = image;
  temp.folder = mount;
  if (!platform::MountNtfsDrive(temp, error)) return false;
  // With |ec| passed, a failed copy does not throw, so control still reaches the unmount below.
  fs::copy(dir, mount, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  std::string unmount_error;
  // Runs after a failed copy too, or the image would stay mounted. Its message goes to a separate
  // string so that the copy's error, the earlier cause, is reported first.
  const bool unmounted = platform::UnmountFolder(mount, &unmount_error);
  fs::remove(mount);
  if (ec) {
    *error = "copy: " + ec.message();
    return false;
  }
  if (!unmounted) {
    *error = unmount_error;
    return false;
  }
  return true;
}

// Reads and checks all options before creating anything, then makes, fills, places and mounts the
// volume. SetDrive comes last, so a failure in an earlier step leaves no entry for the drive.
int Add(char16_t letter, int argc, char** argv) {
  int64_t size = -1;
  std::string label = "Volume" + LetterText(letter), image, disk, files, folder;
  int64_t offset = 0;
  // A negative number means that one is chosen from the recorded drives further down.
  int disk_number = -1;
  bool mount = false;
  DriveType type = DriveType::kFixed;
  std::vector<std::pair<std::string, std::string>> copies;
  for (int i = 0; i < argc; ++i) {
    const std::string opt = argv[i];
    // The one option without a value, so it is handled before the check for a following word;
    // otherwise a closing --mount would be refused.
    if (opt == "--mount") {
      mount = true;
      continue;
    }
    if (i + 1 >= argc) return Usage("qvnhost volume add: " + opt + " needs a value");
    const std::string value = argv[++i];
    if (opt == "--size") {
      size = platform::ParseSize(value);
      if (size <= 0) return Usage("qvnhost volume add: bad size " + value);
    } else if (opt == "--label") {
      label = value;
    } else if (opt == "--image") {
      // Stored as an absolute path because the drive entry is used by later commands, which may
      // start in another directory.
      image = fs::absolute(value).string();
    } else if (opt == "--disk") {
      disk = fs::absolute(value).string();
    } else if (opt == "--offset") {
      offset = platform::ParseSize(value);
      // The offset is later divided by 512, and this check keeps that division exact: 1048576
      // gives 2048.
      if (offset < 0 || offset % 512 != 0) return Failed("the offset must be a multiple of 512");
    } else if (opt == "--disk-number") {
      disk_number = std::atoi(value.c_str());
    } else if (opt == "--type") {
      if (!ParseType(value, &type)) return Usage("qvnhost volume add: unknown type " + value);
    } else if (opt == "--files") {
      files = qvnhost::ExistingFolder("--files", value);
      if (files.empty()) return 1;
    } else if (opt == "--copy") {
      // The first '=' separates the two paths, so the target may contain more of them but the
      // source may not: "n.txt=\a=b.txt" copies n.txt to \a=b.txt.
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return Usage("qvnhost volume add: --copy SOURCE=\\path");
      std::error_code ec;
      if (!fs::is_regular_file(value.substr(0, eq), ec)) {
        return Failed("--copy " + value.substr(0, eq) + ": no such file");
      }
      copies.emplace_back(fs::absolute(value.substr(0, eq)).string(), value.substr(eq + 1));
    } else if (opt == "--folder") {
      folder = fs::absolute(value).string();
    } else {
      return Usage("qvnhost volume add: unknown option " + opt);
    }
  }
  if (size <= 0) return Usage("qvnhost volume add: --size is required");
  if (!disk.empty() && !image.empty()) return Failed("--image and --disk exclude each other");
  // Tested before any file is made, so that a repeated add does not reach the image of the
  // existing drive.
  if (platform::FindDrive(letter)) return Failed("drive " + LetterText(letter) + ": exists");

  const std::string root = platform::HostRoot();
  std::error_code ec;
  fs::create_directories(root + "/volumes", ec);
  // The volume is made (and filled) in its own image file first; a disk
  // volume is then copied into its disk at the offset.
  const std::string made = !disk.empty()    ? root + "/volumes/" + LetterText(letter) + ".part"
                           : !image.empty() ? image
                                            : root + "/volumes/" + LetterText(letter) + ".img";
  std::string error;
  // The last argument is the volume's place on the disk in 512-byte units, although |made| itself
  // starts at byte 0.
  if (!platform::MakeNtfsImage(made, size, platform::FromUtf8(label), &error, 4096, offset / 512)) {
    return Failed(error);
  }
  if (!files.empty() && !FillFromFolder(made, files, &error)) return Failed(error);
  // Single files follow the --files tree, in command-line order. Both must be in place before the
  // copy into a disk below, which takes the finished image.
  for (const auto& [source, target] : copies) {
    if (!platform::NtfsCopyIn(made, source, NtfsPath(target), &error)) return Failed(error);
  }

  DriveEntry d;
  d.letter = letter;
  d.type = type;
  d.file_system = u"NTFS";
  d.label = platform::FromUtf8(label);
  d.raw = made;
  d.offset = 0;
  d.length = size;
  d.volume_guid = NewVolumeGuid();
  // For a disk volume the entry must point to the disk and offset, since the separate image is
  // deleted once its bytes are copied.
  if (!disk.empty()) {
    if (!platform::CopyIntoImage(made, disk, offset, size, &error)) return Failed(error);
    fs::remove(made, ec);
    d.raw = disk;
    d.offset = offset;
  }
  uint32_t next_number = 0;
  // Drives in the same backing file share a disk number, and a new file gets one above the highest
  // in use. With E: in a.img as disk 3 and F: in b.img as disk 5, a volume added to a.img gets 3
  // and one in a new file gets 6. A non-negative --disk-number overrides both, and the first drive
  // of all gets 0.
  for (const DriveEntry& other : platform::ListDrives()) {
    if (other.raw.empty()) continue;
    if (other.raw == d.raw && disk_number < 0) disk_number = static_cast<int>(other.disk_number);
    next_number = std::max(next_number, other.disk_number + 1);
  }
  d.disk_number = disk_number >= 0 ? static_cast<uint32_t>(disk_number) : next_number;
  if (mount) {
    d.folder = !folder.empty() ? folder : root + "/drives/" + LetterText(letter);
    d.mount = "ntfs-3g";
    fs::create_directories(d.folder, ec);
    if (!platform::MountNtfsDrive(d, &error)) return Failed(error);
  }
  if (!platform::SetDrive(d)) {
    // Without an entry no later command could find this mount, so it is undone here.
    if (mount) platform::UnmountFolder(d.folder, nullptr);
    return Failed("cannot record the drive (error " + std::to_string(platform::GetLastError()) +
                  ")");
  }
  std::printf("%s: %s offset %lld length %lld%s%s\n", LetterText(letter).c_str(), d.raw.c_str(),
              static_cast<long long>(d.offset), static_cast<long long>(d.length),
              mount ? " mounted at " : "", mount ? d.folder.c_str() : "");
  return 0;
}

int List() {
  for (const DriveEntry& d : platform::ListDrives()) {
    if (d.raw.empty()) continue;
    // The recorded folder alone proves nothing, because Unmount leaves it in the entry; the mount
    // point itself is asked.
    const bool mounted = !d.folder.empty() && platform::IsMountPoint(d.folder);
    std::printf("%c: %s %s disk %u offset %lld length %lld %s %s%s%s\n",
                static_cast<char>(d.letter), TypeName(d.type),
                platform::ToUtf8(d.file_system).c_str(), d.disk_number,
                static_cast<long long>(d.offset), static_cast<long long>(d.length),
                platform::ToUtf8(d.volume_guid).c_str(), d.raw.c_str(),
                mounted ? " mounted at " : "", mounted ? d.folder.c_str() : "");
  }
  return 0;
}

int Mount(char16_t letter, int argc, char** argv) {
  std::optional<DriveEntry> d = platform::FindDrive(letter);
  if (!d || d->raw.empty()) return Failed("no volume " + LetterText(letter) + ":");
  std::string folder;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
      folder = fs::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  // The folder is chosen in order: --folder, then the one recorded earlier, then the default under
  // the host root.
  if (!folder.empty()) d->folder = folder;
  if (d->folder.empty()) d->folder = platform::HostRoot() + "/drives/" + LetterText(letter);
  d->mount = "ntfs-3g";
  std::string error;
  if (!platform::MountNtfsDrive(*d, &error)) return Failed(error);
  // Saved only after the mount succeeded, so a failed attempt keeps the previously recorded
  // folder.
  if (!platform::SetDrive(*d)) return Failed("cannot record the drive");
  return 0;
}

// Leaves the entry unchanged, so a later mount without --folder returns to the same place. A drive
// with no recorded folder succeeds with nothing to do.
int Unmount(char16_t letter) {
  std::optional<DriveEntry> d = platform::FindDrive(letter);
  if (!d || d->raw.empty()) return Failed("no volume " + LetterText(letter) + ":");
  std::string error;
  if (!d->folder.empty() && !platform::UnmountFolder(d->folder, &error)) return Failed(error);
  return 0;
}

int Remove(char16_t letter, int argc, char** argv) {
  bool keep = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep-image") == 0) {
      keep = true;
    } else {
      return Usage();
    }
  }
  std::optional<DriveEntry> d = platform::FindDrive(letter);
  if (!d) return Failed("no drive " + LetterText(letter) + ":");
  std::string error;
  // Only a folder mounted through ntfs-3g is unmounted. A failure stops here, before the entry is
  // forgotten or the image is deleted beneath a live mount.
  if (!d->folder.empty() && d->mount == "ntfs-3g" && !platform::UnmountFolder(d->folder, &error)) {
    return Failed(error);
  }
  if (!platform::RemoveDrive(letter)) return Failed("cannot forget the drive");
  bool shared = false;
  // Must follow RemoveDrive, or the drive would match its own entry and the file would always look
  // shared. With E: and F: in one disk image, removing E: keeps the file and removing F:
  // afterwards deletes it.
  for (const DriveEntry& other : platform::ListDrives()) shared = shared || other.raw == d->raw;
  std::error_code ec;
  // The regular-file test keeps a backing such as a block device from being deleted.
  if (!keep && !shared && !d->raw.empty() && fs::is_regular_file(d->raw, ec))
    fs::remove(d->raw, ec);
  return 0;
}

}  // namespace

// "list" is answered before a letter is demanded. The subcommands that take options receive the
// words after the letter, so their loops start at index 0.
int RunVolumeCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "list") return List();
  char16_t letter = 0;
  if (argc < 3) return Usage("qvnhost volume " + command + ": which drive?");
  if (!ParseLetter(argv[2], &letter)) {
    return Usage(std::string("qvnhost volume: not a drive: ") + argv[2]);
  }
  if (command == "add") return Add(letter, argc - 3, argv + 3);
  if (command == "mount") return Mount(letter, argc - 3, argv + 3);
  if (command == "unmount") return Unmount(letter);
  if (command == "remove") return Remove(letter, argc - 3, argv + 3);
  return Usage("qvnhost volume: unknown command " + command);
}
