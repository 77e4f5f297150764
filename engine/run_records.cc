#include "engine/run_records.h"

#include <algorithm>

#include "platform/text.h"

namespace qvn {
namespace {
constexpr size_t kExtentRecordSize = 24;
constexpr size_t kFirstExtent = 8;
static_assert(kFirstExtent + kMaxDiskExtents * kExtentRecordSize == kVolumeDiskExtentsSize);
}  // namespace

std::array<uint8_t, kVolumeDiskExtentsSize> EncodeDiskExtents(const VolumeDiskExtents& extents) {
  std::array<uint8_t, kVolumeDiskExtentsSize> bytes{};
  platform::StoreLittleEndian32(bytes.data(), extents.NumberOfDiskExtents);
  for (size_t i = 0; i < kMaxDiskExtents; ++i) {
    uint8_t* p = bytes.data() + kFirstExtent + i * kExtentRecordSize;
    const DiskExtent& e = extents.Extents[i];
    platform::StoreLittleEndian32(p, e.DiskNumber);
    platform::StoreLittleEndian64(p + 8, static_cast<uint64_t>(e.StartingOffset));
    platform::StoreLittleEndian64(p + 16, static_cast<uint64_t>(e.ExtentLength));
  }
  return bytes;
}

VolumeDiskExtents DecodeDiskExtents(std::span<const uint8_t, kVolumeDiskExtentsSize> bytes) {
  VolumeDiskExtents extents;
  extents.NumberOfDiskExtents =
      std::min<uint32_t>(platform::LoadLittleEndian32(bytes.data()), kMaxDiskExtents);
  for (size_t i = 0; i < kMaxDiskExtents; ++i) {
    const uint8_t* p = bytes.data() + kFirstExtent + i * kExtentRecordSize;
    DiskExtent& e = extents.Extents[i];
    e.DiskNumber = platform::LoadLittleEndian32(p);
    e.StartingOffset = static_cast<int64_t>(platform::LoadLittleEndian64(p + 8));
    e.ExtentLength = static_cast<int64_t>(platform::LoadLittleEndian64(p + 16));
  }
  return extents;
}

}  // namespace qvn
