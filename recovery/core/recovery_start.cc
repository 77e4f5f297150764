#include "recovery/core/recovery_start.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "cipher/des_cipher.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

// The answer buffer of IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS.
constexpr size_t kExtentsAnswerBytes = 392;

// Deciphers the record's password in place and connects the share as Z:.
// Afterwards neither the record nor this function's copies hold it.
void ConnectStoreShare(RecoveryHandoff* handoff) {
  std::span<uint8_t, kPasswordBufferBytes> buffer(handoff->remote_password);
  (void)DecipherPassword(buffer);
  std::u16string password;
  for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
    const char16_t c = platform::LoadLittleEndian16(&buffer[i]);
    if (c == 0) break;
    password.push_back(c);
  }
  platform::NetResource share;
  share.local_name = std::u16string{kRecoveryShareLetter, u':'};
  share.remote_name = HandoffText(handoff->destination);
  (void)platform::WNetAddConnection2(share, password, HandoffText(handoff->remote_username), 0);
  std::fill(password.begin(), password.end(), u'\0');
  password.clear();
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
}

}  // namespace

char16_t FindStoreVolume(const HandoffExtent& extent) {
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    // The desktop client counts a store on a removable or CD-ROM drive as
    // local too; the extent decides which drive it is now.
    const uint32_t type = platform::GetDriveType(std::u16string{letter, u':', u'\\'});
    if (type != platform::DRIVE_FIXED && type != platform::DRIVE_REMOVABLE &&
        type != platform::DRIVE_CDROM) {
      continue;
    }
    platform::File volume =
        platform::CreateFile(std::u16string(u"\\\\.\\") + letter + u":", platform::GENERIC_READ,
                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (!volume) continue;
    std::array<uint8_t, kExtentsAnswerBytes> answer{};
    uint32_t returned = 0;
    if (!platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                   answer, &returned)) {
      continue;
    }
    // The first extent; how many the answer holds is not looked at.
    const uint8_t* first = &answer[platform::kDiskExtentsHeaderSize];
    if (platform::LoadLittleEndian32(first) == extent.disk_number &&
        static_cast<int64_t>(platform::LoadLittleEndian64(first + 8)) == extent.starting_offset &&
        static_cast<int64_t>(platform::LoadLittleEndian64(first + 16)) == extent.extent_length) {
      return letter;
    }
  }
  return 0;
}

RecoveryStart PrepareRecovery() {
  RecoveryStart start;
  const int64_t now = platform::UnixTime();
  if (std::optional<RecoveryHandoff> newest = ReadHandoffFiles(now)) {
    start.handoff = *newest;
    start.found = true;
  }
  std::u16string path = HandoffText(start.handoff.recovery_point_path);
  start.fresh = start.found && IsHandoffFresh(start.handoff, now);
  if (start.fresh) {
    if (start.handoff.destination[0] != 0) {
      ConnectStoreShare(&start.handoff);
      if (!path.empty()) path[0] = kRecoveryShareLetter;
    } else if (const char16_t letter = FindStoreVolume(start.handoff.store_extent);
               letter != 0 && !path.empty()) {
      path[0] = letter;
    }
  }
  SetHandoffText(start.handoff.recovery_point_path, path);
  start.path = std::move(path);
  return start;
}

}  // namespace qvn
