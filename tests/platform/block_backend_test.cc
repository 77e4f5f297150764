// The filter daemon's block backends over a backing that is cut while it is
// served: what the backing no longer holds is a read error, never zeros, in
// the live volume and in a snapshot's view of it.
#include "platform/filter/block_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_host.h"

namespace {

namespace fs = std::filesystem;
using platform::filter::CowArea;
using platform::filter::TrackingBackend;
using platform::filter::VolumeBackend;

constexpr int64_t kPiece = CowArea::kCowPiece;

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i * 13 % 251);
  return s;
}

class BlockBackendTest : public ::testing::Test {
 protected:
  // A backing of |size| bytes serving the volume at |offset| for |length|.
  std::unique_ptr<VolumeBackend> Serve(int64_t size, int64_t offset, int64_t length) {
    bytes_ = Bytes(static_cast<size_t>(size));
    qvn::test::WriteFileBytes(backing_, bytes_);
    std::string error;
    std::unique_ptr<VolumeBackend> volume = VolumeBackend::Open(backing_, offset, length, &error);
    EXPECT_TRUE(volume) << error;
    return volume;
  }
  ssize_t ReadAt(platform::filter::BlockBackend& b, int64_t offset, size_t size,
                 std::string* out = nullptr) {
    std::vector<uint8_t> buffer(size);
    const ssize_t n = b.Read(buffer.data(), size, offset);
    if (out != nullptr && n > 0) out->assign(buffer.begin(), buffer.begin() + n);
    return n;
  }

  qvn::test::TempHost host_;
  std::string backing_ = host_.root() + "/backing.img";
  std::string bytes_;
};

TEST_F(BlockBackendTest, ACutBackingIsAReadErrorInsideTheVolume) {
  struct Case {
    const char* what;
    int64_t offset, length;  // the volume in a 64-piece backing
    int64_t cut;             // the backing's size after the cut
    int64_t at, size;        // the read, in the volume
    ssize_t result;
  } cases[] = {
      {"before the cut", 0, 0, 40 * kPiece, 8 * kPiece, 4 * kPiece, 4 * kPiece},
      {"across the cut", 0, 0, 40 * kPiece, 38 * kPiece, 4 * kPiece, -EIO},
      {"wholly behind the cut", 0, 0, 40 * kPiece, 50 * kPiece, kPiece, -EIO},
      {"at the volume's end", 0, 0, 40 * kPiece, 64 * kPiece, kPiece, 0},
      {"a volume inside a disk, behind the cut", 8 * kPiece, 48 * kPiece, 30 * kPiece, 30 * kPiece,
       kPiece, -EIO},
      {"a volume inside a disk, before the cut", 8 * kPiece, 48 * kPiece, 30 * kPiece, 0,
       2 * kPiece, 2 * kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<VolumeBackend> volume = Serve(64 * kPiece, c.offset, c.length);
    ASSERT_TRUE(volume);
    fs::resize_file(backing_, static_cast<uintmax_t>(c.cut));
    std::string got;
    EXPECT_EQ(ReadAt(*volume, c.at, static_cast<size_t>(c.size), &got), c.result);
    if (c.result > 0) {
      EXPECT_EQ(got, bytes_.substr(static_cast<size_t>(c.offset + c.at), got.size()));
    }
  }
}

TEST_F(BlockBackendTest, ASnapshotOfACutBackingFailsWhereItHasNoOldBytes) {
  std::unique_ptr<VolumeBackend> volume = Serve(64 * kPiece, 0, 0);
  ASSERT_TRUE(volume);
  TrackingBackend live(std::move(volume), platform::ChangeMap(64 * kPiece), true);
  std::string error;
  std::shared_ptr<CowArea> area = CowArea::Create(host_.root() + "/diff", 64 * kPiece, &error);
  ASSERT_TRUE(area) << error;
  live.LockForCut();
  live.StartSnapshotLocked(area);
  live.UnlockAfterCut();
  // Piece 50 is written after the snapshot: its old bytes are saved first.
  const std::string changed(static_cast<size_t>(kPiece), 'x');
  ASSERT_EQ(
      live.Write(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(), 50 * kPiece),
      kPiece);
  fs::resize_file(backing_, 40 * kPiece);

  std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
  EXPECT_EQ(area->Read(live.inner(), buffer.data(), buffer.size(), 50 * kPiece), kPiece);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes_.substr(50 * kPiece, kPiece))
      << "the saved piece is the snapshot's";
  EXPECT_EQ(area->Read(live.inner(), buffer.data(), buffer.size(), 45 * kPiece), -EIO);
  EXPECT_EQ(area->Read(live.inner(), buffer.data(), buffer.size(), 8 * kPiece), kPiece);

  // A write behind the cut cannot save the old piece: the snapshot is lost.
  (void)live.Write(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(), 60 * kPiece);
  EXPECT_EQ(area->Read(live.inner(), buffer.data(), buffer.size(), 8 * kPiece), -EIO);
}

}  // namespace
