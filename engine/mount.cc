#include "engine/mount.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/disks.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"

#define QVN_EXPORT __attribute__((visibility("default")))

namespace qvn {
namespace {

constexpr int kDetachCalls = 3;
constexpr int kCycles = 20;
constexpr uint32_t kAddressUnits = 1024;
constexpr uint32_t kVolumeNameUnits = 1024;
constexpr size_t kExtentsBytes = 392;
constexpr int kDiskScan = 100;
constexpr std::u16string_view kNoLetterRoot = u"?:\\";
constexpr std::u16string_view kStoreFolder = u"\\QVNImageBackup";
constexpr std::u16string_view kPointFolder = u"\\RecoveryPoint";

bool NameFormatOk(std::u16string_view path) {
  return path.size() >= 6 && path[path.size() - 6] == u'\\';
}

std::u16string Bounded(const char16_t* text, size_t units) {
  return std::u16string(text, platform::StrLenBounded(text, units));
}

std::u16string RootOf(char16_t letter) { return std::u16string{letter, u':', u'\\'}; }

bool RootFree(std::u16string_view root) {
  return platform::GetDriveType(root) == platform::DRIVE_NO_ROOT_DIR;
}

// The first of C..Z whose root reads as free; "?:\" when none is.
std::u16string ChooseRoot() {
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    if (RootFree(RootOf(c))) return RootOf(c);
  }
  return std::u16string(kNoLetterRoot);
}

// UnmountVHD while it answers busy, 3 calls at most, each busy answer
// followed by a 3-second wait. The last call's result.
int Detach(const std::u16string& path) {
  int rc = 0;
  for (int call = 0; call < kDetachCalls; ++call) {
    rc = Engine().UnmountVHD(path.c_str(), 0);
    if (rc != kVhdBusy) return rc;
    platform::Sleep(kMountWaitMs);
  }
  return rc;
}

// True when the volume device |device| ("\\?\Volume{...}" or "\\.\X:") is an
// attached image's: exactly one extent, at 0x200000, on the disk with |address|.
bool IsImageVolume(std::u16string_view device, std::u16string_view address) {
  platform::File volume = platform::CreateFile(
      device, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
      platform::OPEN_EXISTING, 0);
  if (!volume) return false;
  std::array<uint8_t, kExtentsBytes> extents{};
  if (!platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                 extents, nullptr)) {
    return false;
  }
  std::optional<std::vector<platform::DiskExtent>> list = platform::ParseDiskExtents(extents);
  if (!list || platform::LoadLittleEndian32(extents.data()) != 1 || list->empty()) return false;
  const platform::DiskExtent& e = list->front();
  const std::u16string text(address);
  return e.starting_offset == 0x200000 &&
         MatchSCSIAddress(text.c_str(), static_cast<int>(e.disk_number)) == 1;
}

// True when the volume at drive root |root| is the image's with |address|.
bool RootHoldsImage(std::u16string_view root, std::u16string_view address) {
  if (root.size() < 2 || root == kNoLetterRoot) return false;
  return IsImageVolume(std::u16string(u"\\\\.\\") + std::u16string(root.substr(0, 2)), address);
}

// The attached disk's address; empty when it is not to be had.
std::u16string AddressOf(const std::u16string& temp) {
  char16_t address[kAddressUnits] = {};
  if (Engine().GetSCSIAddress(temp.c_str(), 0, kAddressUnits, address) != 0) return {};
  return Bounded(address, kAddressUnits);
}

// The image's volume name ("\\?\Volume{...}\"), empty when not found.
std::u16string FindImageVolume(std::u16string_view address) {
  char16_t name[kVolumeNameUnits] = {};
  platform::FindVolumeHandle find = platform::FindFirstVolumeW(name, kVolumeNameUnits);
  if (!find) return {};
  std::u16string found;
  do {
    std::u16string volume = Bounded(name, kVolumeNameUnits);
    const std::u16string device =
        !volume.empty() && volume.back() == u'\\' ? volume.substr(0, volume.size() - 1) : volume;
    if (IsImageVolume(device, address)) {
      found = volume;
      break;
    }
  } while (platform::FindNextVolumeW(find, name, kVolumeNameUnits));
  platform::FindVolumeClose(find);
  return found;
}

// Clears the label of |root| and deletes its mount point.
void ReleaseRoot(std::u16string_view root) {
  (void)platform::SetVolumeLabelW(root, u"");
  (void)platform::DeleteVolumeMountPointW(root);
}

// What Unmount took from a letter, to give it back when the detach fails.
struct ReleasedLetter {
  std::u16string root;
  std::u16string volume;
  std::u16string label;
};

// Takes letter and label from |root| when the volume there is the attached
// image's (a volume that took the letter meanwhile is left alone).
std::optional<ReleasedLetter> ReleaseImageRoot(std::u16string_view root,
                                               const std::u16string& address) {
  if (address.empty() || !RootHoldsImage(root, address)) return std::nullopt;
  ReleasedLetter r;
  r.root = std::u16string(root);
  r.volume = FindImageVolume(address);
  platform::VolumeInformation info;
  if (platform::GetVolumeInformation(root, &info)) r.label = info.label;
  ReleaseRoot(root);
  return r;
}

// A disk that stayed attached gets its letter and label back.
void GiveBack(const std::optional<ReleasedLetter>& r) {
  if (!r || r->volume.empty() || !RootFree(r->root)) return;
  if (platform::SetVolumeMountPointW(r->root, r->volume)) {
    (void)platform::SetVolumeLabelW(r->root, r->label);
  }
}

// A failure once the temporary file exists: detached if attached, deleted
// when nothing holds it any more. A disk that cannot be detached keeps its
// file for "Unmount all".
void DiscardMountFile(const std::u16string& temp, bool attached) {
  if (attached && Detach(temp) != 0) return;
  (void)platform::DeleteFile(temp);
}

}  // namespace

int MatchSCSIAddress(const char16_t* address, int n) {
  const std::u16string name = platform::Format(u"\\\\.\\PHYSICALDRIVE%d", n);
  platform::File drive = platform::CreateFile(
      name, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
      platform::OPEN_EXISTING, 0);
  if (!drive) return 0;
  std::array<uint8_t, platform::kScsiAddressSize> out{};
  if (!platform::DeviceIoControl(drive, platform::IOCTL_SCSI_GET_ADDRESS, {}, out, nullptr))
    return 0;
  const platform::ScsiAddress a = platform::ParseScsiAddress(out);
  const std::u16string text =
      platform::Format(u"Port%dPath%dTarget%dLun%d", a.port, a.path_id, a.target, a.lun);
  const std::u16string given = Bounded(address, 256);
  return platform::EqualsIgnoreCase(text.substr(0, 256), given) ? 1 : 0;
}

int SetVHDLabel(const char16_t* image, const char16_t* root) {
  const std::u16string path = Bounded(image, kMountFileUnits);
  const size_t last = path.rfind(u'\\');
  const size_t before = last == std::u16string::npos || last == 0 ? std::u16string::npos
                                                                  : path.rfind(u'\\', last - 1);
  if (before == std::u16string::npos || last + 1 >= path.size()) {
    WriteLog(LOG_ERROR, u"SetVHDLabel: VHDName format is wrong: %s.", path);
    return -1;
  }
  const char16_t letter = path[last + 1];
  std::u16string label = std::u16string{letter, u':', u' '} +
                         path.substr(before + 1, std::min<size_t>(last - before - 1, 509));
  uint32_t error = 0;
  for (int call = 0; call < kCycles; ++call) {
    if (platform::SetVolumeLabelW(root, label)) return 1;
    error = platform::GetLastError();
    if (error == platform::ERROR_UNRECOGNIZED_VOLUME) return -1;
    if (error == platform::ERROR_LABEL_TOO_LONG) {
      label = std::u16string(1, letter) + u" ---";
    } else if (error != platform::ERROR_NOT_READY) {
      WriteLog(LOG_ERROR, u"SetVHDLabel:SetVolumeLabel failed: error = %d, %s, %s.", error, label,
               path);
      return -1;
    }
    platform::Sleep(kMountWaitMs);
  }
  WriteLog(LOG_ERROR, u"SetVHDLabel:SetVolumeLabel failed: error = %d, %s, %s.", error, label,
           path);
  return -1;
}

int MountVHDVolume(const char16_t* root_text, const char16_t* address_text, const char16_t* image,
                   int release) {
  const std::u16string root = Bounded(root_text, 4);
  const std::u16string address = Bounded(address_text, kAddressUnits);
  const std::u16string volume = FindImageVolume(address);
  if (volume.empty()) return -2;
  if (release) {
    // Only a letter the image's volume holds is taken away.
    if (root != kNoLetterRoot && RootHoldsImage(root, address)) ReleaseRoot(root);
    return 0;
  }
  if (root == kNoLetterRoot) return 0;
  uint32_t error = 0;
  bool ended = false;
  for (int attempt = 0; attempt < kCycles && !ended; ++attempt) {
    if (!RootFree(root)) {
      ended = true;
      break;
    }
    if (platform::SetVolumeMountPointW(root, volume)) {
      ended = true;
      break;
    }
    error = platform::GetLastError();
    if (error == platform::ERROR_DIR_NOT_EMPTY) {
      ended = true;
      break;
    }
    if (error == platform::ERROR_FILE_NOT_FOUND) return -2;
    if (RootHoldsImage(root, address)) ReleaseRoot(root);
    platform::Sleep(kMountWaitMs);
  }
  if (!ended) {
    WriteLog(LOG_WARNING, u"MountVHDFile:SetVolumeMountPoint failed: error = %d, %s.", error,
             Bounded(image, kMountFileUnits));
    return 0;
  }
  // A volume that took the letter meanwhile is not labelled as the image.
  if (!RootHoldsImage(root, address)) return 0;
  return SetVHDLabel(image, root.c_str());
}

int OnlineVHDDisk(const char16_t* address) {
  const std::u16string log = LogPath();
  if (log.empty()) return 0;
  const platform::OsVersion v = platform::GetVersionEx();
  if (v.major != 6 || !v.server) return 0;
  int disk = -1;
  for (int n = 0; n < kDiskScan; ++n) {
    if (MatchSCSIAddress(address, n) == 1) {
      disk = n;
      break;
    }
  }
  if (disk < 0) return -1;
  std::string script = "select disk 0 \r\nattributes disk clear readonly\r\nonline disk\r\n";
  const std::string digits = std::to_string(disk);
  script.replace(12, digits.size(), digits);
  const std::u16string path = log.substr(0, log.size() - 3) + u"dpi";
  // diskpart runs the script as the system: it is written only into a folder
  // nobody else can write to, and never through a link.
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos ||
      !platform::IsOwnerOnlyWritableFolder(path.substr(0, slash))) {
    return -1;
  }
  platform::File file =
      platform::CreateFile(path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return -1;
  uint32_t written = 0;
  if (!platform::WriteFile(
          file,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(script.data()), script.size()),
          &written) ||
      written < script.size()) {
    return -1;
  }
  file.Close();
  (void)CreateProc(u"diskpart /s \"" + path + u"\"");
  return 0;
}

int MountVHDFile(const char16_t* image_text, const char16_t* temp_text, int check) {
  EngineProcess& engine = Engine();
  const std::u16string image = Bounded(image_text, kMountFileUnits);
  const std::u16string temp = Bounded(temp_text, kMountFileUnits);
  if (engine.MountVHD == nullptr) {
    // Nothing can attach it: the temporary file has no use.
    (void)platform::DeleteFile(temp);
    return check ? 0 : -3;
  }
  int result = -1;
  bool attached = false;
  std::u16string root;
  std::u16string address;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (result == -1) {
      root = ChooseRoot();
      if (root == kNoLetterRoot)
        WriteLog(LOG_WARNING, u"MountVHDFile: no more MountPointer %s.", image);
      const int rc = engine.MountVHD(temp.c_str(), 0);
      if (rc != 0) {
        WriteLog(LOG_ERROR, u"MountVHDFile:MountVHD failed: error = %d, %s.", rc, temp);
        DiscardMountFile(temp, false);
        return -1;
      }
      attached = true;
      char16_t buffer[kAddressUnits] = {};
      int query = 0;
      for (int call = 0; call < kCycles; ++call) {
        query = engine.GetSCSIAddress(temp.c_str(), 0, kAddressUnits, buffer);
        if (query == 0) break;
        platform::Sleep(kMountWaitMs);
      }
      if (query != 0) {
        WriteLog(LOG_ERROR, u"MountVHDFile:GetSCSIAddress failed: error = %d, %s.", query, temp);
        const int rc2 = Detach(temp);
        if (rc2 != 0) {
          WriteLog(LOG_ERROR, u"MountVHDFile:UnmountVHD failed: error = %d, %s.", rc2, temp);
        } else {
          (void)platform::DeleteFile(temp);
        }
        return -1;
      }
      address = Bounded(buffer, kAddressUnits);
    }
    (void)OnlineVHDDisk(address.c_str());
    bool free = RootFree(root);
    if (!free) {
      if (RootHoldsImage(root, address)) {
        result = SetVHDLabel(image.c_str(), root.c_str());
      } else {
        // Another volume took the letter meanwhile: it keeps it, the image
        // takes the next free one.
        root = ChooseRoot();
        free = true;
      }
    }
    if (free || result == -1)
      result = MountVHDVolume(root.c_str(), address.c_str(), image.c_str(), check);
    if (result == -1) {
      const int rc = Detach(temp);
      if (rc != 0) {
        WriteLog(LOG_ERROR, u"MountVHDFile:UnmountVHD failed2: error = %d, %s.", rc, temp);
        return -1;
      }
      attached = false;
      platform::Sleep(kMountWaitMs);
      continue;
    }
    if (result == 1) {
      if (!check && !RootHoldsImage(root, address)) {
        // The letter went to another volume after the label: no entry for it.
        result = 0;
        break;
      }
      result = root[0] - u'A';
      if (!check) {
        if (SharedState* s = Shared()) {
          platform::CopyTruncated(std::span<char16_t>(s->MountTable[result], kMountPathUnits),
                                  temp);
        }
      }
      break;
    }
    if (result == -2) {
      platform::Sleep(kMountWaitMs);
      continue;
    }
    break;  // 0
  }
  if (check) {
    const int rc = attached ? Detach(temp) : 0;
    if (rc != 0) WriteLog(LOG_ERROR, u"MountVHDFile:UnmountVHD failed3: error = %d, %s.", rc, temp);
    (void)platform::DeleteFile(temp);
    return result;
  }
  if (result == -2) {
    WriteLog(LOG_WARNING, u"MountVHDFile: cannot find related volume: %s.", image);
    return 0;
  }
  if (result == -1) DiscardMountFile(temp, attached);
  return result;
}

int CreateMountFile(char16_t* buffer) {
  const std::u16string image = Bounded(buffer, kMountFileUnits);
  if (!NameFormatOk(image)) {
    WriteLog(LOG_ERROR, u"CreateMountFile: VHDName format is wrong.");
    return -1;
  }
  const std::u16string folder = platform::GetTempPath();
  if (folder.empty() || folder.size() + 16 >= kMountFileUnits) {
    WriteLog(LOG_ERROR, u"CreateMountFile:GetTempPath failed.");
    return -1;
  }
  std::u16string temp;
  platform::File file;
  for (uint32_t n = 0; n < 100 && !file; ++n) {
    temp = folder + platform::Format(u"KLAVMOUNT%02u.vhd", n);
    // An attached file is held by whoever serves it, so it does not open;
    // while the filter daemon is down (its disks are served again when it
    // starts) the host's record of the attachment stands for that hold.
    if (platform::FindAttachedDiskByPath(temp)) continue;
    file = platform::CreateFile(temp, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, 0);
  }
  if (!file) {
    WriteLog(LOG_ERROR, u"CreateMountFile:CreateFile failed.");
    return -1;
  }
  auto fail = [&](const char16_t* line) {
    WriteLog(LOG_ERROR, line);
    file.Close();
    (void)platform::DeleteFile(temp);
    WriteLog(LOG_WARNING, u"CreateMountFile: failed exit %s.", image);
    return -1;
  };
  // Whatever the volume receives while mounted lands here: the owner's alone.
  if (!platform::RestrictToOwner(file)) return fail(u"CreateMountFile:CreateFile failed.");

  VHDHandle& entry = ChainEntry(0);
  const uint32_t bat_size = entry.bat_size;
  alignas(kSector) std::array<uint8_t, kSectorBitmapSize> bitmap{};
  alignas(kSector) std::array<uint8_t, kSector> mbr{};
  uint32_t got = 0;
  if (!platform::SetFilePointerEx(entry.file, kBatOffset + int64_t{bat_size}, nullptr,
                                  platform::FILE_BEGIN)) {
    return fail(u"CreateMountFile:SetFilePointerEx failed.");
  }
  // Block 0's bitmap and MBR sector lie side by side: one transfer each way.
  const std::span<uint8_t> block0_in[] = {bitmap, mbr};
  const bool read0 = platform::ReadFileScatter(entry.file, block0_in, &got);
  if (got < bitmap.size()) return fail(u"CreateMountFile:ReadFile bitmap failed.");
  if (!read0 || got != bitmap.size() + mbr.size()) {
    return fail(u"CreateMountFile:ReadFile MBR failed.");
  }
  AlignedBuffer bat = AllocateAligned(bat_size);
  if (!bat) return fail(u"CreateMountFile:malloc failed.");
  std::memset(bat.get(), 0xFF, bat_size);
  platform::StoreBigEndian32(bat.get(), Block0Sector(bat_size));

  uint32_t written = 0;
  if (!platform::SetFilePointerEx(file, kBatOffset + int64_t{bat_size}, nullptr,
                                  platform::FILE_BEGIN)) {
    return fail(u"CreateMountFile:SetFilePointerEx2 failed.");
  }
  const std::span<const uint8_t> block0_out[] = {bitmap, mbr};
  const bool wrote0 = platform::WriteFileGather(file, block0_out, &written);
  if (written < bitmap.size()) return fail(u"CreateMountFile:WriteFile bitmap failed.");
  if (!wrote0 || written != bitmap.size() + mbr.size()) {
    return fail(u"CreateMountFile:WriteFile MBR failed.");
  }
  if (!platform::SetFilePointerEx(file, FirstDataBlockOffset(bat_size), nullptr,
                                  platform::FILE_BEGIN)) {
    return fail(u"CreateMountFile:SetFilePointerEx3 failed.");
  }

  // The child's footer and header area, from the image's.
  Footer footer = ParseFooter(entry.footer, ByteOrder::kHost);
  HeaderArea area = ParseHeaderArea(entry.header_area, ByteOrder::kHost);
  const platform::Guid parent_id = footer.unique_id;
  const uint32_t parent_stamp = footer.time_stamp;
  footer.time_stamp += 1;
  footer.disk_type = kDiskTypeDifferencing;
  footer.unique_id = platform::NewGuid();
  const std::u16string full = platform::GetFullPathName(image);
  const std::u16string name = image.substr(image.rfind(u'\\') + 1);
  area.header.parent_unique_id = parent_id;
  area.header.parent_time_stamp = parent_stamp;
  HeaderArea child;
  child.header = area.header;
  if (!SetParentUnicodeName(child.header, name) || !EncodePathField(full, child.locator1_data)) {
    // A path the locator cannot hold whole would name another file.
    return fail(u"CreateMountFile: VHDName format is wrong.");
  }
  child.header.locators = {};
  ParentLocator& locator = child.header.locators[0];
  locator.platform_code = {'W', '2', 'k', 'u'};
  locator.data_space = kPathFieldSize;
  locator.data_offset = kLocator1DataOffset;
  locator.data_length = static_cast<uint32_t>(full.size() * 2);
  BuildFooter(footer, entry.footer, ByteOrder::kDisk);
  BuildHeaderArea(child, entry.header_area, ByteOrder::kDisk);
  if (WriteHeaderFooter(file, entry.header_area, entry.footer,
                        std::span<const uint8_t>(bat.get(), bat_size)) != 1) {
    file.Close();
    (void)platform::DeleteFile(temp);
    WriteLog(LOG_WARNING, u"CreateMountFile: failed exit %s.", image);
    return -1;
  }
  file.Close();
  platform::CopyTruncated(std::span<char16_t>(buffer, kMountFileUnits), temp);
  return 0;
}

int ChangeFullPath(const char16_t* path_text, int n) {
  const std::u16string path = Bounded(path_text, kMountFileUnits);
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') {
    WriteLog(LOG_ERROR, u"ChangeFullPath:VHD Name is wrong.");
    return -1;
  }
  const uint32_t type = platform::GetDriveType(path.substr(0, 3));
  if (type != platform::DRIVE_REMOVABLE && type != platform::DRIVE_FIXED &&
      type != platform::DRIVE_CDROM) {
    WriteLog(LOG_ERROR, u"ChangeFullPath: cannot mount file under remote folder.");
    return -1;
  }
  const std::u16string copy = path.substr(0, 256);
  const size_t point = copy.find(kPointFolder);
  if (point == std::u16string::npos) {
    WriteLog(LOG_ERROR, u"ChangeFullPath:VHD Name is wrong2.");
    return -1;
  }
  const std::u16string head = copy.substr(0, point);
  const size_t store = head.find(kStoreFolder);
  if (store == std::u16string::npos) {
    WriteLog(LOG_ERROR, u"ChangeFullPath:VHD Name is wrong3.");
    return -1;
  }
  const std::u16string root = head.substr(0, store);
  const std::u16string prefix = head.substr(0, store + kStoreFolder.size());
  for (int i = 0; i < n; ++i) {
    VHDHandle& entry = ChainEntry(static_cast<size_t>(i));
    const HeaderArea area = ParseHeaderArea(entry.header_area, ByteOrder::kHost);
    const std::u16string absolute = DecodePathField(area.locator1_data).value_or(u"");
    // Every entry is compared with the whole store prefix.
    if (absolute.size() >= prefix.size() &&
        platform::EqualsIgnoreCase(absolute.substr(0, prefix.size()), prefix)) {
      continue;
    }
    const size_t tail = absolute.find(kStoreFolder);
    if (tail == std::u16string::npos || absolute.size() - tail > 127) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:VHD format is wrong.");
      return -1;
    }
    const std::u16string moved = root + absolute.substr(tail);
    std::u16string file_path = path;
    if (i > 0) {
      const HeaderArea child =
          ParseHeaderArea(ChainEntry(static_cast<size_t>(i - 1)).header_area, ByteOrder::kHost);
      file_path = DecodePathField(child.locator2_data).value_or(u"");
    }
    platform::File file = platform::CreateFile(
        file_path, platform::GENERIC_READ | platform::GENERIC_WRITE,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, 0);
    if (!file) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:CreateFile failed: %s.", file_path);
      return -1;
    }
    // A merge or re-parenting exchange since the chain was read would have
    // put another file under the name: write only into the one read.
    if (!platform::SameFile(file, entry.file)) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:CreateFile failed: %s.", file_path);
      return -1;
    }
    alignas(kSector) HeaderAreaBytes bytes{};
    uint32_t got = 0;
    if (!platform::SetFilePointerEx(file, kHeaderAreaOffset, nullptr, platform::FILE_BEGIN)) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:SetFilePointerEx failed.");
      return -1;
    }
    if (!platform::ReadFile(file, bytes, &got) || got != bytes.size()) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:SetFilePointerEx failed.");
      return -1;
    }
    // Only the first locator and the header checksum change.
    HeaderArea now = ParseHeaderArea(bytes, ByteOrder::kDisk);
    now.locator1_data.fill(0);
    if (!EncodePathField(moved, now.locator1_data)) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:VHD format is wrong.");
      return -1;
    }
    now.header.locators[0].data_length = static_cast<uint32_t>(moved.size() * 2);
    BuildHeaderArea(now, bytes, ByteOrder::kDisk);
    uint32_t written = 0;
    if (!platform::SetFilePointerEx(file, kHeaderAreaOffset, nullptr, platform::FILE_BEGIN)) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:SetFilePointerEx failed.");
      return -1;
    }
    constexpr uint32_t kRewritten = kDynamicHeaderSize + kPathFieldSize;  // 1,536 bytes
    if (!platform::WriteFile(file, std::span<const uint8_t>(bytes.data(), kRewritten), &written) ||
        written < kRewritten) {
      WriteLog(LOG_ERROR, u"ChangeFullPath:WriteFile header to org vhd failed.");
      return -1;
    }
    // The table follows the file.
    BuildHeaderArea(now, entry.header_area, ByteOrder::kHost);
  }
  return 0;
}

int MountImpl(const std::u16string& path) {
  if (!NameFormatOk(path) || path.size() >= kMountFileUnits) {
    WriteLog(LOG_ERROR, u"Mount: VHDName format is wrong %s.", path);
    return -1;
  }
  const std::u16string saved = platform::GetCurrentDirectory();
  if (saved.empty()) {
    WriteLog(LOG_ERROR, u"Mount:GetCurrentDirectory failed.");
    return -1;
  }
  if (!platform::SetCurrentDirectory(path.substr(0, path.size() - 6))) {
    WriteLog(LOG_ERROR, u"Mount:SetCurrentDirectory failed.");
    return -1;
  }
  uint32_t mode = kChainModeRead;
  const int n = CreateVHDHandle(path, &mode);
  if (n == kChainFailed) {
    (void)platform::SetCurrentDirectory(saved);
    return -1;
  }
  int result = -1;
  char16_t buffer[kMountFileUnits] = {};
  if (n >= 0 && (n == 0 || ChangeFullPath(path.c_str(), n) == 0)) {
    platform::CopyTruncated(buffer, path);
    if (CreateMountFile(buffer) == 0) {
      const std::u16string temp = Bounded(buffer, kMountFileUnits);
      platform::Mutex mutex = platform::CreateMutex(false, kMountMutexName);
      const uint32_t wait =
          mutex ? platform::WaitForSingleObject(mutex, platform::INFINITE) : platform::WAIT_FAILED;
      if (wait == platform::WAIT_OBJECT_0 || wait == platform::WAIT_ABANDONED) {
        result = MountVHDFile(path.c_str(), buffer, 0);
        (void)platform::ReleaseMutex(mutex);
      } else {
        (void)platform::DeleteFile(temp);
      }
    }
  }
  (void)platform::SetCurrentDirectory(saved);
  CloseVHDHandle();
  return result;
}

// Detaches the temporary disk of |temp| at |root| (empty: no letter known);
// letter and label go first, and come back when the disk stays attached.
int DetachAt(const std::u16string& root, const std::u16string& temp) {
  const std::u16string address = AddressOf(temp);
  std::optional<ReleasedLetter> released;
  if (!root.empty()) {
    released = ReleaseImageRoot(root, address);
  } else if (!address.empty()) {
    // No entry names the file (the shared record started afresh while the
    // disk stayed attached): its letter is found by the host's disks.
    for (char16_t c = u'C'; c <= u'Z' && !released; ++c)
      released = ReleaseImageRoot(RootOf(c), address);
  }
  const int rc = Detach(temp);
  (void)platform::DeleteFile(temp);
  if (rc != 0) GiveBack(released);
  return rc;
}

int UnmountImpl(uint32_t index) {
  if (Engine().UnmountVHD == nullptr) return -3;
  SharedState* s = Shared();
  auto entry = [s](size_t i) {
    return s == nullptr ? std::u16string() : Bounded(s->MountTable[i], kMountPathUnits);
  };
  auto clear = [s](size_t i) {
    if (s != nullptr) s->MountTable[i][0] = 0;
  };
  if (index < kMountTableEntries) {
    const std::u16string temp = entry(index);
    if (temp.empty()) return 0;
    const int rc = DetachAt(RootOf(static_cast<char16_t>(u'A' + index)), temp);
    if (rc != 0) {
      WriteLog(LOG_WARNING, u"Unmount:UnmountVHD failed: error = %d, %s.", rc, temp);
      return -1;
    }
    clear(index);
    return 0;
  }
  int result = 0;
  for (size_t i = 0; i < kMountTableEntries; ++i) {
    const std::u16string temp = entry(i);
    if (temp.empty()) continue;
    if (platform::GetFileAttributes(temp) == platform::INVALID_FILE_ATTRIBUTES) {
      clear(i);
      continue;
    }
    const int rc = DetachAt(RootOf(static_cast<char16_t>(u'A' + i)), temp);
    if (rc == 0) {
      clear(i);
      continue;
    }
    WriteLog(LOG_WARNING, u"Unmount:UnmountVHD2 failed: error = %d, %s.", rc, temp);
    if (rc == kVhdBusy) result = -2;
  }
  const std::u16string folder = platform::GetTempPath();
  if (folder.empty()) {
    WriteLog(LOG_ERROR, u"Unmount:GetTempPath failed.");
  } else {
    for (uint32_t n = 0; n < 100; ++n) {
      const std::u16string temp = folder + platform::Format(u"KLAVMOUNT%02u.vhd", n);
      if (platform::GetFileAttributes(temp) == platform::INVALID_FILE_ATTRIBUTES) continue;
      int owner = -1;
      for (size_t i = 0; i < kMountTableEntries && owner < 0; ++i) {
        if (entry(i) == temp) owner = static_cast<int>(i);
      }
      const std::u16string root = owner >= 0 ? RootOf(static_cast<char16_t>(u'A' + owner)) : u"";
      const int rc = DetachAt(root, temp);
      if (rc == 0) {
        if (owner >= 0) clear(static_cast<size_t>(owner));
        continue;
      }
      WriteLog(LOG_WARNING, u"Unmount:UnmountVHD3 failed: error = %d, %s.", rc, temp);
      if (rc == kVhdBusy) result = -2;
    }
  }
  if (result == -2) WriteLog(LOG_WARNING, u"Unmount:No all VHD File were dismounted.");
  return result;
}

}  // namespace qvn

extern "C" {

QVN_EXPORT int Mount(const char16_t* path) {
  if (path == nullptr) return -1;
  return qvn::MountImpl(qvn::Bounded(path, qvn::kMountFileUnits + 1));
}

QVN_EXPORT int Unmount(uint32_t index) { return qvn::UnmountImpl(index); }

}  // extern "C"
