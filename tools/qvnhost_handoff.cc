// qvnhost handoff write POINT IMAGE...
//
// Fills the record as System Recovery does (doc/recovery-handoff.md): one
// row per image file of the recovery point folder POINT (Windows form, a
// drive letter first), in the order the folder lists them (26 at most), the
// rows of the IMAGE names given ticked; for a point on a fixed, removable or
// CD-ROM drive the first disk extent of that volume, else the store's share,
// account and enciphered password from the settings key. Then the desktop
// client's writer puts it on the first fixed drive that takes it. The
// images are not checked by a test mount here.
#include "tools/qvnhost_handoff.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "client/core/recovery_handoff.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "platform/volumes.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kUsage =
    "usage: qvnhost handoff write POINT IMAGE...\n"
    "  writes the hand-off record QVNDR.inf the recovery client reads, as the desktop\n"
    "  client's System Recovery leaves it: the recovery point folder POINT (such as\n"
    "  \"D:\\QVNImageBackup\\RecoveryPoint\\HOST\\Backup 2026-01-01 120000\") and the\n"
    "  images to restore (C.qvn ...), the store found again by its volume's extent\n"
    "  or, for a store on a share, by the settings' Destination and account\n";

}  // namespace

int RunHandoffCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc < 4 || std::string(argv[1]) != "write") return platform::UsageError(kUsage);
  const std::u16string point = platform::FromUtf8(argv[2]);
  // The names to restore, without regard to case, as given.
  std::map<std::u16string, std::u16string> chosen;
  for (int i = 3; i < argc; ++i) {
    const std::u16string name = platform::FromUtf8(argv[i]);
    chosen[platform::ToUpper(name)] = name;
  }
  if (point.size() < 3 || point[1] != u':' || point[2] != u'\\') {
    std::fprintf(stderr, "qvnhost handoff: %s: the point must begin with a drive letter\n",
                 argv[2]);
    return 1;
  }

  qvn::RecoveryHandoff record;
  qvn::SetHandoffText(record.recovery_point_path, point);
  platform::FindData found;
  platform::FindHandle search = platform::FindFirstFile(point + u"\\*.qvn", &found);
  uint32_t rows = 0;
  if (search) {
    do {
      if (rows == qvn::kHandoffRows) break;
      if (chosen.count(platform::ToUpper(found.name)) != 0) {
        qvn::SetHandoffText(record.image_names[rows], found.name);
        chosen.erase(platform::ToUpper(found.name));
      }
      ++rows;
    } while (platform::FindNextFile(search, &found));
  }
  record.row_count = rows;
  if (!chosen.empty()) {
    std::fprintf(stderr, "qvnhost handoff: %s is no image of the point\n",
                 platform::ToUtf8(chosen.begin()->second).c_str());
    return 1;
  }

  const std::u16string root = point.substr(0, 3);
  const uint32_t type = platform::GetDriveType(root);
  if (type == platform::DRIVE_FIXED || type == platform::DRIVE_REMOVABLE ||
      type == platform::DRIVE_CDROM) {
    platform::File volume = platform::CreateFile(
        u"\\\\.\\" + point.substr(0, 2), platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    std::array<uint8_t, 392> answer{};
    if (volume && platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                            {}, answer, nullptr)) {
      const uint8_t* first = &answer[platform::kDiskExtentsHeaderSize];
      record.store_extent.disk_number = platform::LoadLittleEndian32(first);
      std::copy_n(first + 4, 4, record.store_extent.padding.begin());
      record.store_extent.starting_offset =
          static_cast<int64_t>(platform::LoadLittleEndian64(first + 8));
      record.store_extent.extent_length =
          static_cast<int64_t>(platform::LoadLittleEndian64(first + 16));
    } else {
      std::fprintf(stderr,
                   "qvnhost handoff: %s has no volume extent (a plain folder drive): the "
                   "recovery client will look for the point under the letter it has in PE\n",
                   platform::ToUtf8(root).c_str());
    }
  } else {
    platform::RegKey key;
    if (qvn::OpenSettingsKey(platform::KEY_READ, &key) == platform::ERROR_SUCCESS) {
      (void)qvn::ReadSettingsText(key, qvn::kDestinationValue, record.destination);
      (void)qvn::ReadSettingsText(key, qvn::kRemoteUsernameValue, record.remote_username);
      (void)qvn::ReadSettingsBytes(key, qvn::kRemotePasswordValue, record.remote_password);
    }
  }
  const char16_t letter = qvn::WriteHandoffFile(record);
  if (letter == 0) {
    std::fprintf(stderr, "qvnhost handoff: no fixed drive took the record\n");
    return 1;
  }
  std::printf("%c:\\QVNDR.inf: %u rows, %zu to restore, the point %s\n", static_cast<char>(letter),
              rows, static_cast<size_t>(argc - 3), argv[2]);
  return 0;
}
