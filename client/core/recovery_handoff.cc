/*
 * Converts the hand-off record to and from a fixed little-endian byte layout and carries those
 * bytes in one file in a drive's root folder. The writer stops at the first drive that takes the
 * whole record; the reader visits the same range of letters to the end, because nothing tells it
 * which drive was used, and keeps the newest record. Encoding and decoding share nothing but the
 * offsets below, so a field moved in one must move in the other.
 */
#include "client/core/recovery_handoff.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

// Byte offsets of the fields.
constexpr size_t kTimeAt = 0;
// Text sizes are in UTF-16 units, offsets in bytes: 4 + 512 * 2 = 1028 is where the next field
// starts.
constexpr size_t kDestinationAt = 4;
constexpr size_t kRemoteUsernameAt = 1028;
constexpr size_t kRemotePasswordAt = 1284;
// The password ends at 1284 + 256 = 1540. The four bytes between belong to no field: they are
// written as zero and not read back.
constexpr size_t kStoreExtentAt = 1544;
constexpr size_t kRowCountAt = 1568;
constexpr size_t kRecoveryPointPathAt = 1572;
constexpr size_t kImageNamesAt = 2596;
// 2596 + 26 * 64 * 2 = 5924, and four unused bytes bring it to 5928. Changing the number or length
// of the name slots without the total stops the build here.
static_assert(kImageNamesAt + kHandoffRows * kHandoffNameUnits * 2 + 4 == kHandoffSize);

// The span's length alone decides how many bytes are written, so each array in the record must
// keep the size its offsets allow for.
void PutText(uint8_t* at, std::span<const char16_t> field) {
  for (size_t i = 0; i < field.size(); ++i) platform::StoreLittleEndian16(at + 2 * i, field[i]);
}
void GetText(const uint8_t* at, std::span<char16_t> field) {
  for (size_t i = 0; i < field.size(); ++i) field[i] = platform::LoadLittleEndian16(at + 2 * i);
}

std::u16string FileOn(char16_t letter) {
  return std::u16string(1, letter) + u":\\" + std::u16string(kHandoffFileName);
}
bool Fixed(char16_t letter) {
  return platform::GetDriveType(std::u16string(1, letter) + u":\\") == platform::DRIVE_FIXED;
}

}  // namespace

HandoffBytes EncodeHandoff(const RecoveryHandoff& r) {
  // Zeroed first, so the bytes no field covers have a defined value in the file.
  HandoffBytes b{};
  platform::StoreLittleEndian32(&b[kTimeAt], r.time);
  PutText(&b[kDestinationAt], r.destination);
  PutText(&b[kRemoteUsernameAt], r.remote_username);
  std::copy(r.remote_password.begin(), r.remote_password.end(), &b[kRemotePasswordAt]);
  platform::StoreLittleEndian32(&b[kStoreExtentAt], r.store_extent.disk_number);
  std::copy(r.store_extent.padding.begin(), r.store_extent.padding.end(), &b[kStoreExtentAt + 4]);
  platform::StoreLittleEndian64(&b[kStoreExtentAt + 8],
                                static_cast<uint64_t>(r.store_extent.starting_offset));
  platform::StoreLittleEndian64(&b[kStoreExtentAt + 16],
                                static_cast<uint64_t>(r.store_extent.extent_length));
  platform::StoreLittleEndian32(&b[kRowCountAt], r.row_count);
  PutText(&b[kRecoveryPointPathAt], r.recovery_point_path);
  for (size_t i = 0; i < kHandoffRows; ++i) {
    PutText(&b[kImageNamesAt + i * kHandoffNameUnits * 2], r.image_names[i]);
  }
  return b;
}

RecoveryHandoff DecodeHandoff(std::span<const uint8_t, kHandoffSize> b) {
  RecoveryHandoff r;
  r.time = platform::LoadLittleEndian32(&b[kTimeAt]);
  GetText(&b[kDestinationAt], r.destination);
  GetText(&b[kRemoteUsernameAt], r.remote_username);
  std::copy_n(&b[kRemotePasswordAt], kHandoffPasswordBytes, r.remote_password.begin());
  r.store_extent.disk_number = platform::LoadLittleEndian32(&b[kStoreExtentAt]);
  std::copy_n(&b[kStoreExtentAt + 4], 4, r.store_extent.padding.begin());
  r.store_extent.starting_offset =
      static_cast<int64_t>(platform::LoadLittleEndian64(&b[kStoreExtentAt + 8]));
  r.store_extent.extent_length =
      static_cast<int64_t>(platform::LoadLittleEndian64(&b[kStoreExtentAt + 16]));
  // A stored count of 40 becomes 26, which keeps a loop over image_names by row_count inside the
  // array.
  r.row_count = std::min<uint32_t>(platform::LoadLittleEndian32(&b[kRowCountAt]), kHandoffRows);
  GetText(&b[kRecoveryPointPathAt], r.recovery_point_path);
  for (size_t i = 0; i < kHandoffRows; ++i) {
    GetText(&b[kImageNamesAt + i * kHandoffNameUnits * 2], r.image_names[i]);
  }
  return r;
}

void SetHandoffText(std::span<char16_t> field, std::u16string_view text) {
  std::fill(field.begin(), field.end(), u'\0');
  // Must come before the subtraction below: size() - 1 on an empty field would wrap to a huge
  // value.
  if (field.empty()) return;
  // A 64-unit slot takes at most 63 units of text; the last one stays zero from the fill and ends
  // it.
  const size_t n = std::min(text.size(), field.size() - 1);
  std::copy_n(text.begin(), n, field.begin());
}

std::u16string HandoffText(std::span<const char16_t> field) {
  // Decoded fields need not hold a zero; without one, end is the field's end and the whole field
  // is the text.
  const auto end = std::find(field.begin(), field.end(), u'\0');
  return std::u16string(field.begin(), end);
}

char16_t WriteHandoffFile(RecoveryHandoff record) {
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    if (!Fixed(letter)) continue;
    if (std::optional<platform::DriveEntry> drive = platform::FindDrive(letter);
        drive && drive->mount == platform::kAttachedMount) {
      continue;
    }
    const std::u16string path = FileOn(letter);
    // A new file, never an existing one written through: that could belong
    // to another account, or be readable by it.
    const auto create = [&path] {
      return platform::CreateFile(
          path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW,
          platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM);
    };
    platform::File file = create();
    // Only an existing file is worth a second attempt; after another error, or a failed delete,
    // the next drive is tried.
    if (!file && platform::GetLastError() == platform::ERROR_FILE_EXISTS &&
        platform::DeleteFile(path)) {
      file = create();
    }
    if (!file) continue;
    record.time = static_cast<uint32_t>(platform::UnixTime());
    const HandoffBytes bytes = EncodeHandoff(record);
    uint32_t written = 0;
    // The order matters: access is narrowed before the first byte goes in, and if that fails
    // nothing is written. A short write counts as failure even when the call succeeds.
    const bool whole = platform::RestrictToOwner(file) &&
                       platform::WriteFile(file, bytes, &written) && written == bytes.size();
    // Opened without sharing, the file has to be closed before it can be deleted below.
    file.Close();
    if (whole) return letter;
    (void)platform::DeleteFile(path);
  }
  return 0;
}

std::optional<RecoveryHandoff> ReadHandoffFiles(int64_t now) {
  std::optional<RecoveryHandoff> newest;
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    if (!Fixed(letter)) continue;
    const std::u16string path = FileOn(letter);
    platform::File file =
        platform::CreateFile(path, platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
    if (!file) continue;
    // Any local account may write a drive's root folder; a record tells the
    // recovery client which volumes to overwrite and which share to trust.
    if (!platform::IsAdministratorFile(file)) continue;
    HandoffBytes bytes{};
    size_t total = 0;
    uint32_t read = 0;
    // A read may return fewer bytes than asked for, so reading goes on until the buffer is full; a
    // read of zero bytes is the end of the file.
    while (total < bytes.size() &&
           platform::ReadFile(file, std::span<uint8_t>(bytes).subspan(total), &read) && read > 0) {
      total += read;
    }
    file.Close();
    if (total != bytes.size()) continue;
    (void)platform::DeleteFile(path);
    // The file is deleted before its date is looked at, so a record that is refused or loses to a
    // newer one is not left for the next start.
    const RecoveryHandoff record = DecodeHandoff(bytes);
    // A record dated far ahead would win over every later one and stay fresh
    // for as long.
    if (static_cast<int64_t>(record.time) > now + kHandoffFutureSeconds) continue;
    if (record.time > (newest ? newest->time : 0)) newest = record;
  }
  return newest;
}

bool IsHandoffFresh(const RecoveryHandoff& record, int64_t now) {
  // Widened before adding, because a time near the 32-bit limit would wrap. A record of time 1000
  // is fresh at 90999 and no longer at 91000.
  return static_cast<int64_t>(record.time) + kHandoffFreshSeconds > now;
}

}  // namespace qvn
