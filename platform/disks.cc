/*
 * Lists volumes by GUID name, gives drive letters to attached disks and takes them back, and
 * stores labels. Two records have to agree on a letter: the drive table (FindDrive, SetDrive,
 * RemoveDrive) and the attached disk's own letter. Giving a letter checks the request, mounts an
 * NTFS image, enters the letter in the table and notes it on the disk last; taking it back
 * unmounts first, then clears the table and the disk. An enumeration walks a list of names built
 * when it starts, so later changes do not show in it.
 */
#include "platform/disks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/attach.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"

namespace platform {
namespace {

constexpr std::u16string_view kVolumePrefix = u"\\\\?\\Volume";
constexpr size_t kNtfsLabelLimit = 32;

// 'X' of a root "X:\"; 0 for any other form.
char16_t LetterOfRoot(std::u16string_view root) {
  // "c:\" gives 'C'; "C:" fails on its length and "1:\" on the range test.
  if (root.size() != 3 || root[1] != u':' || root[2] != u'\\') return 0;
  const char16_t c = ToUpper(root.substr(0, 1))[0];
  return c >= u'A' && c <= u'Z' ? c : 0;
}

std::u16string VolumeName(std::u16string_view guid) {
  return std::u16string(kVolumePrefix) + std::u16string(guid) + u"\\";
}

bool CopyName(const std::u16string& name, char16_t* out, uint32_t size) {
  // |size| counts the terminator: "\\?\Volume" (10), a braced GUID (38) and the backslash make 49
  // characters, so 49 is refused and 50 is enough.
  if (out == nullptr || size <= name.size()) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  return true;
}

// True when the partition's boot sector carries the NTFS signature.
bool HoldsNtfs(const std::string& partition) {
  const int fd = ::open(partition.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char oem[8] = {};
  // The signature sits behind the sector's 3-byte jump. A partition too short for the full 8 bytes
  // counts as not NTFS.
  const bool ok = ::pread(fd, oem, sizeof oem, 3) == 8 && std::memcmp(oem, "NTFS    ", 8) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void StoreScsiAddress(const ScsiAddress& a, std::span<uint8_t, kScsiAddressSize> out) {
  StoreLittleEndian32(out.data(), kScsiAddressSize);
  out[4] = a.port;
  out[5] = a.path_id;
  out[6] = a.target;
  out[7] = a.lun;
}

ScsiAddress ParseScsiAddress(std::span<const uint8_t, kScsiAddressSize> in) {
  return {in[4], in[5], in[6], in[7]};
}

ScsiAddress HostDiskAddress(uint32_t disk) {
  // Disk 258 (0x102) becomes target 2, logical unit 1. Bits above the low 16 are not represented.
  return {0, 0, static_cast<uint8_t>(disk & 0xFF), static_cast<uint8_t>((disk >> 8) & 0xFF)};
}

bool FindVolumeHandle::Next(std::u16string* name) {
  // A closed handle looks like an exhausted one here, so FindNextVolumeW tests the handle first to
  // report the right error.
  if (!live_ || next_ >= names_.size()) return false;
  *name = names_[next_++];
  return true;
}

FindVolumeHandle FindFirstVolumeW(char16_t* name, uint32_t size) {
  std::vector<std::u16string> names;
  // A volume with a letter can be in both the drive table and the attached list. The comparison
  // without regard to case keeps it to one entry, at its drive table place.
  auto add = [&names](std::u16string_view guid) {
    const std::u16string n = VolumeName(guid);
    for (const std::u16string& have : names) {
      if (EqualsIgnoreCase(have, n)) return;
    }
    names.push_back(n);
  };
  for (const DriveEntry& d : ListDrives()) {
    if (!d.volume_guid.empty() && !d.raw.empty() && d.type != DriveType::kRemote)
      add(d.volume_guid);
  }
  for (const AttachedDisk& d : ListAttachedDisks()) {
    if (AttachedVolumeVisible(d)) add(d.volume_guid);
  }
  CountVolumeEnumeration();
  FindVolumeHandle handle(std::move(names));
  std::u16string first;
  if (!handle.Next(&first)) {
    Fail(ERROR_NO_MORE_FILES);
    return FindVolumeHandle();
  }
  if (!CopyName(first, name, size)) return FindVolumeHandle();
  return handle;
}

bool FindNextVolumeW(FindVolumeHandle& handle, char16_t* name, uint32_t size) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  std::u16string next;
  if (!handle.Next(&next)) return Fail(ERROR_NO_MORE_FILES);
  return CopyName(next, name, size);
}

bool FindVolumeClose(FindVolumeHandle& handle) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  handle.Close();
  return true;
}

bool SetVolumeMountPointW(std::u16string_view root, std::u16string_view volume_name) {
  if (FaultHit(FaultCall::kSetVolumeMountPoint, root)) return false;
  const char16_t letter = LetterOfRoot(root);
  // At least one GUID character and the closing backslash must follow the prefix. The size test
  // runs first, which keeps back() and substr() in range.
  if (letter == 0 || volume_name.size() < kVolumePrefix.size() + 2 || volume_name.back() != u'\\' ||
      !EqualsIgnoreCase(volume_name.substr(0, kVolumePrefix.size()), kVolumePrefix)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (FindDrive(letter)) return Fail(ERROR_DIR_NOT_EMPTY);
  // "\\?\Volume{G}\" leaves "{G}", braces kept, the form in which GUIDs are looked up.
  const std::u16string_view guid =
      volume_name.substr(kVolumePrefix.size(), volume_name.size() - kVolumePrefix.size() - 1);
  std::optional<AttachedDisk> disk = FindAttachedVolume(guid);
  if (!disk) {
    // Tells a volume of the host, which exists but takes no other letter, from a GUID nobody
    // knows.
    for (const DriveEntry& d : ListDrives()) {
      if (EqualsIgnoreCase(d.volume_guid, guid)) return Fail(ERROR_INVALID_PARAMETER);
    }
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  if (!AttachedVolumeVisible(*disk)) return Fail(ERROR_FILE_NOT_FOUND);
  if (disk->letter != 0) return Fail(ERROR_INVALID_PARAMETER);
  DriveEntry entry = AttachedVolumeEntry(*disk, letter);
  if (disk->backend == "chain") {
    if (!HoldsNtfs(disk->partition)) {
      entry.file_system.clear();  // a raw volume: a letter, no files
    } else {
      entry.file_system = u"NTFS";
      entry.folder = HostPath("drives/" + ToUtf8(std::u16string(1, letter)));
      std::error_code ec;
      std::filesystem::create_directories(entry.folder, ec);
      // Something already mounted there would be hidden under the new mount, so the letter counts
      // as taken.
      if (IsMountPoint(entry.folder)) return Fail(ERROR_DIR_NOT_EMPTY);
      // Only the system's processes reach the mounted image (doc/volumes.md).
      const std::string options = NtfsMountOptions(disk->read_only ? "ro" : "rw,big_writes");
      // A zero exit status is not enough: the folder must also show up as a mount point before the
      // letter is published.
      if (RunTool({"ntfs-3g", "-o", options, disk->partition, entry.folder}) != 0 ||
          !IsMountPoint(entry.folder)) {
        return Fail(ERROR_GEN_FAILURE);
      }
    }
  }
  // When the table refuses the entry, the mount just made is taken down again, so that it does not
  // stay behind without a letter.
  if (!SetDrive(entry)) {
    if (!entry.folder.empty()) UnmountFolder(entry.folder, nullptr);
    return false;
  }
  SetAttachedDiskLetter(disk->disk, letter);
  return true;
}

bool DeleteVolumeMountPointW(std::u16string_view root) {
  if (FaultHit(FaultCall::kDeleteVolumeMountPoint, root)) return false;
  const char16_t letter = LetterOfRoot(root);
  if (letter == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::optional<DriveEntry> drive = FindDrive(letter);
  if (!drive) return Fail(ERROR_FILE_NOT_FOUND);
  if (drive->mount != kAttachedMount) return Fail(ERROR_ACCESS_DENIED);
  // Unmounting comes before any record changes: if files are still open, the letter stays fully in
  // place. A raw volume has no folder and skips this.
  if (!drive->folder.empty() && IsMountPoint(drive->folder) &&
      !UnmountFolder(drive->folder, nullptr)) {
    return Fail(ERROR_BUSY);
  }
  if (!RemoveDrive(letter)) return false;
  // The disk may no longer be attached; then there is no second record to clear.
  if (std::optional<AttachedDisk> disk = FindAttachedVolume(drive->volume_guid)) {
    SetAttachedDiskLetter(disk->disk, 0);
  }
  return true;
}

bool SetVolumeLabelW(std::u16string_view root, std::u16string_view label) {
  if (FaultHit(FaultCall::kSetVolumeLabel, root)) return false;
  const char16_t letter = LetterOfRoot(root);
  std::optional<DriveEntry> drive = letter != 0 ? FindDrive(letter) : std::nullopt;
  if (!drive || drive->type == DriveType::kNoRootDir) return Fail(ERROR_PATH_NOT_FOUND);
  if (drive->mount == kAttachedMount) {
    std::optional<AttachedDisk> disk = FindAttachedVolume(drive->volume_guid);
    if (!disk || !disk->online) return Fail(ERROR_NOT_READY);
    // The short circuit matters: a label call is counted for the "record" backend and for no
    // other.
    if (disk->backend == "record" &&
        CountAttachedDiskCall(disk->disk, "label_calls") < ReadAttachScript().label_not_ready) {
      return Fail(ERROR_NOT_READY);
    }
    if (disk->read_only) return Fail(ERROR_WRITE_PROTECT);
  }
  if (!EqualsIgnoreCase(drive->file_system, u"NTFS")) return Fail(ERROR_UNRECOGNIZED_VOLUME);
  if (label.size() > kNtfsLabelLimit) return Fail(ERROR_LABEL_TOO_LONG);
  // |drive| is a copy of the table entry; the new label takes effect when SetDrive writes it back.
  drive->label = std::u16string(label);
  return SetDrive(*drive);
}

}  // namespace platform
