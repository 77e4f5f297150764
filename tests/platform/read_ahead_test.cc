// Reading ahead on an unchanging device: what is handed out is what the
// descriptor holds at that place, and only for the read that was foreseen.
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_host.h"

namespace {

using platform::internal::ReadAhead;

constexpr size_t kBlock = 64 * 1024;

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_.resize(kBlock * 5 + 1000);  // a short last block
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + i / kBlock);
    path_ = host_.root() + "/device";
    qvn::test::WriteFileBytes(path_, std::string(bytes_.begin(), bytes_.end()));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // One caller read through |ahead|: taken when foreseen, else read.
  bool Read(ReadAhead& ahead, int64_t offset, size_t size, std::vector<uint8_t>* out) {
    out->assign(size, 0);
    const bool taken = ahead.Take(offset, size, out->data());
    if (!taken) {
      EXPECT_EQ(::pread(fd_, out->data(), size, offset), static_cast<ssize_t>(size));
    }
    ahead.Follow(fd_, offset, size, static_cast<int64_t>(bytes_.size()));
    return taken;
  }
  std::vector<uint8_t> At(int64_t offset, size_t size) const {
    return {bytes_.begin() + offset, bytes_.begin() + offset + static_cast<int64_t>(size)};
  }

  qvn::test::TempHost host_;
  std::vector<uint8_t> bytes_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(ReadAheadTest, ASequentialReaderFindsEachNextBlockRead) {
  ReadAhead ahead;
  std::vector<uint8_t> got;
  // The first read foresees nothing; from the second on, each read is taken.
  const bool expected[] = {false, false, true, true, true};
  for (int64_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Read(ahead, k * kBlock, kBlock, &got), expected[k]);
    EXPECT_EQ(got, At(k * kBlock, kBlock));
  }
}

TEST_F(ReadAheadTest, TheEndOfTheDeviceAndJumpsAreNotHandedOut) {
  std::vector<uint8_t> got;
  {
    ReadAhead ahead;
    Read(ahead, 3 * kBlock, kBlock, &got);
    Read(ahead, 4 * kBlock, kBlock, &got);  // foresees the 1000 bytes left
    EXPECT_FALSE(ahead.Take(5 * kBlock, kBlock, got.data()));
  }
  {
    ReadAhead ahead;
    Read(ahead, 3 * kBlock, kBlock, &got);
    Read(ahead, 4 * kBlock, kBlock, &got);
    EXPECT_TRUE(Read(ahead, 5 * kBlock, 1000, &got));
    EXPECT_EQ(got, At(5 * kBlock, 1000));
  }
  {
    ReadAhead ahead;  // a jump back is read, and a block read ahead is not kept for later
    Read(ahead, 0, kBlock, &got);
    Read(ahead, kBlock, kBlock, &got);
    EXPECT_FALSE(Read(ahead, 0, kBlock, &got));
    EXPECT_EQ(got, At(0, kBlock));
    EXPECT_FALSE(Read(ahead, 2 * kBlock, kBlock, &got));
    EXPECT_EQ(got, At(2 * kBlock, kBlock));
  }
  {
    ReadAhead ahead;  // a different size at the foreseen place is read
    Read(ahead, 0, kBlock, &got);
    Read(ahead, kBlock, kBlock, &got);
    EXPECT_FALSE(Read(ahead, 2 * kBlock, kBlock / 2, &got));
    EXPECT_EQ(got, At(2 * kBlock, kBlock / 2));
  }
}

// The number of threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(ReadAheadTest, OneReaderKeepsTwoReadsInFlight) {
  const size_t before = Threads();
  std::vector<uint8_t> got;
  {
    ReadAhead ahead;
    Read(ahead, 0, kBlock, &got);
    Read(ahead, kBlock, kBlock, &got);  // foresees blocks 2 and 3
    // Both are handed out without the caller reading in between.
    got.assign(kBlock, 0);
    ASSERT_TRUE(ahead.Take(2 * kBlock, kBlock, got.data()));
    EXPECT_EQ(got, At(2 * kBlock, kBlock));
    ASSERT_TRUE(ahead.Take(3 * kBlock, kBlock, got.data()));
    EXPECT_EQ(got, At(3 * kBlock, kBlock));
    for (int round = 0; round < 20; ++round) {
      for (int64_t k = 0; k < 5; ++k) Read(ahead, k * kBlock, kBlock, &got);
    }
    EXPECT_LE(Threads(), before + 1) << "one reader for the handle, not one a read";
  }
  EXPECT_EQ(Threads(), before) << "the reader ends with the handle";
}

}  // namespace
