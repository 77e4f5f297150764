/*
 * Checks raw volume handles, disk and NTFS control codes, file extents, drive and space queries,
 * and volume locks against NTFS images made for a temporary host. Most tests register an image
 * under a drive letter, open it by its device path, send control codes through one helper and read
 * the reply at fixed byte offsets. Where they can, they take the expected values from another
 * source, such as the image's options, its boot sector or the ntfs-3g tools, so the code under
 * test does not vouch for itself. A test that changes an image directly closes its raw handle
 * first and opens a new one to see the result.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/change_map.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::AddNtfsVolume;
using qvn::test::NtfsVolumeOptions;
using qvn::test::ReadFileBytes;
using qvn::test::TempHost;

// Typed as 64-bit so that sizes and offsets computed from it are 64-bit too.
constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The outcome of one control call. The returned count counts after a failure too: a bitmap call
// that ends in ERROR_MORE_DATA still delivers bytes.
struct Reply {
  bool ok = false;
  uint32_t error = 0;
  uint32_t returned = 0;
  std::vector<uint8_t> out;
};

// Sends one control code and gathers all it reports. An empty input vector stands for a call
// without input, and the size of the output buffer is the caller's choice, so tests can pass one
// byte too few.
Reply Ioctl(File& file, uint32_t code, std::vector<uint8_t> in, size_t out_size) {
  Reply r;
  // The fill makes bytes that the call did not write stand out from real zeros; the bitmap test
  // uses it to check that nothing lands past the map.
  r.out.assign(out_size, 0xCD);
  // Clears the code left by an earlier call, so that a failure which sets none is not reported
  // under an old one.
  SetLastError(0);
  r.ok = DeviceIoControl(file, code, in, r.out, &r.returned);
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

std::vector<uint8_t> Le64(int64_t v) {
  std::vector<uint8_t> b(8);
  StoreLittleEndian64(b.data(), static_cast<uint64_t>(v));
  return b;
}

// The caller must make sure that eight bytes exist from the given offset; there is no bounds check
// here.
int64_t At64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int64_t>(LoadLittleEndian64(b.data() + at));
}

// Builds a path such as \\.\E: with no trailing backslash, which names the volume itself and not
// its root folder. A failed open gives a File that tests false, with the reason in GetLastError().
File OpenVolume(char16_t letter, uint32_t access = GENERIC_READ) {
  const std::u16string path = std::u16string(u"\\\\.\\") + letter + u":";
  return CreateFile(path, access, kShareRw, OPEN_EXISTING, 0);
}

// The seed fixes the sequence, and the standard defines what mt19937 yields, so the contents are
// the same on every run.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// What ntfsinfo (ntfs-3g's reader, not The Sleuth Kit) prints for |args|.
std::string NtfsInfo(const std::string& image, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ntfsinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image);
  std::string out;
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed tool run marks the
  // test as failed and whatever was printed is still returned.
  EXPECT_EQ(RunTool(argv, &out), 0) << out;
  return out;
}

// Finds the label, a colon and a decimal number, so a line ending in "Volume Size in Clusters:
// 16383" gives 16383. The label goes into the pattern unescaped and must hold no regex characters.
// Without a match the test is marked as failed and the result is -1, which is no valid count or
// cluster number.
int64_t NtfsInfoNumber(const std::string& text, const std::string& label) {
  std::smatch m;
  const std::regex re(label + R"(:\s*(\d+))");
  EXPECT_TRUE(std::regex_search(text, m, re)) << label;
  return m.empty() ? -1 : std::stoll(m[1]);
}

// Each test has its own host and so its own drive table, which is why the tests can all use the
// letter E.
class VolumesTest : public ::testing::Test {
 protected:
  TempHost host_;
};

// Runs the same checks on a volume that starts its backing file and on one 1 MiB into it. The
// handle must behave the same in both: position 0 is the start of the partition, and the end is
// the partition's end.
TEST_F(VolumesTest, RawHandleSeesOnlyThePartition) {
  struct Case {
    const char* name;
    int64_t offset;
  } cases[] = {{"image file", 0}, {"inside a disk at 1 MiB", kMiB}};
  char16_t letter = u'E';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtfsVolumeOptions options;
    options.size = 16 * kMiB;
    options.offset = c.offset;
    const std::string raw = AddNtfsVolume(host_, letter, options);
    File v = OpenVolume(letter, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(v) << GetLastError();

    uint8_t sector[512];
    uint32_t n = 0;
    ASSERT_TRUE(ReadFile(v, sector, &n));
    EXPECT_EQ(n, 512u);
    // An NTFS boot sector has this eight-character name at byte 3. In the second case it also
    // shows that reads start at the partition and not at the start of the disk.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + 3, 8), "NTFS    ");

    int64_t end = 0;
    ASSERT_TRUE(SetFilePointerEx(v, 0, &end, FILE_END));
    EXPECT_EQ(end, options.size);
    // The backup boot sector is the partition's last sector.
    ASSERT_TRUE(SetFilePointerEx(v, -512, nullptr, FILE_END));
    ASSERT_TRUE(ReadFile(v, sector, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + 3, 8), "NTFS    ");
    // The read before this one left the position at the very end, and a read there succeeds with a
    // count of 0, as at the end of a file.
    ASSERT_TRUE(ReadFile(v, sector, &n));
    EXPECT_EQ(n, 0u) << "a read at the end returns nothing";

    // A write across the end is cut there and leaves what follows alone.
    const std::string before = ReadFileBytes(raw);
    // Twice what is left: the write starts 512 bytes before the end, so just the first half fits.
    std::vector<uint8_t> data(1024, 0x5A);
    ASSERT_TRUE(SetFilePointerEx(v, -512, nullptr, FILE_END));
    ASSERT_TRUE(WriteFile(v, data, &n));
    EXPECT_EQ(n, 512u);
    v.Close();
    const std::string after = ReadFileBytes(raw);
    ASSERT_EQ(after.size(), before.size());
    // Position in the backing file, not in the volume: with the 1 MiB offset it is 17825792 - 512
    // = 17825280.
    const size_t last = static_cast<size_t>(c.offset + options.size - 512);
    EXPECT_EQ(after.substr(last, 512), std::string(512, '\x5A'));
    EXPECT_EQ(after.substr(0, last), before.substr(0, last));
    // When nothing follows the partition, both calls start exactly at size(), which substr allows
    // and answers with an empty string.
    EXPECT_EQ(after.substr(last + 512), before.substr(last + 512));

    // A backing cut inside the partition: the lost bytes are a read fault,
    // not zeros, and what it still holds reads as before.
    fs::resize_file(raw, static_cast<uintmax_t>(c.offset + options.size - kMiB));
    File cut = OpenVolume(letter, GENERIC_READ);
    ASSERT_TRUE(cut);
    std::vector<uint8_t> two(1024);
    // Starts 512 bytes before the cut and asks for 1024, so the first half still exists and the
    // second half is lost.
    ASSERT_TRUE(SetFilePointerEx(cut, options.size - kMiB - 512, nullptr, FILE_BEGIN));
    EXPECT_FALSE(ReadFile(cut, two, &n));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_EQ(n, 512u) << "the bytes before the cut were read";
    // The handle stays usable after the fault: once the position is moved back, an intact sector
    // reads normally.
    ASSERT_TRUE(SetFilePointerEx(cut, 0, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(cut, sector, &n));
    EXPECT_EQ(n, 512u);
    // The next case registers its image under a new letter, so the drive from this one is not
    // replaced.
    ++letter;
  }
}

TEST_F(VolumesTest, LengthAndDiskExtents) {
  NtfsVolumeOptions options;
  options.size = 16 * kMiB;
  options.offset = 2 * kMiB;
  options.disk_number = 3;
  AddNtfsVolume(host_, u'E', options);
  File v = OpenVolume(u'E', 0);  // no data access: control codes only
  ASSERT_TRUE(v) << GetLastError();

  Reply length = Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  ASSERT_TRUE(length.ok) << length.error;
  EXPECT_EQ(length.returned, 8u);
  EXPECT_EQ(At64(length.out, 0), options.size);

  // One extent takes an 8-byte header plus 24 bytes, 32 in all; this buffer has room for (392 - 8)
  // / 24 = 16 of them.
  Reply extents = Ioctl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 392);
  ASSERT_TRUE(extents.ok) << extents.error;
  EXPECT_EQ(extents.returned, 32u);
  // The reply holds the extent count at 0 and, for the first extent, the disk number at 8, the
  // start on the disk at 16 and the length at 24.
  EXPECT_EQ(LoadLittleEndian32(extents.out.data()), 1u);
  EXPECT_EQ(LoadLittleEndian32(extents.out.data() + 8), 3u);
  EXPECT_EQ(At64(extents.out, 16), 2 * kMiB);
  EXPECT_EQ(At64(extents.out, 24), options.size);
  // Parses just the bytes the call returned; what follows them in the buffer is still the helper's
  // fill.
  auto parsed = ParseDiskExtents(std::span<const uint8_t>(extents.out).first(extents.returned));
  ASSERT_TRUE(parsed && parsed->size() == 1);
  EXPECT_EQ((*parsed)[0].starting_offset, 2 * kMiB);

  // One byte less than the single extent needs, and below, one byte less than the 8-byte length. A
  // buffer too small for the fixed part is refused outright.
  EXPECT_EQ(Ioctl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 31).error,
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, {}, 7).error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Ioctl(v, 0x00070000, {}, 64).error, ERROR_INVALID_FUNCTION);
  uint8_t byte[512];
  uint32_t n = 0;
  // The handle was opened without read access: the queries above work on it, but reading data does
  // not.
  EXPECT_FALSE(ReadFile(v, byte, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(VolumesTest, OpenFailures) {
  AddNtfsVolume(host_, u'E', {});
  struct Case {
    std::u16string path;
    uint32_t disposition;
    uint32_t error;
  } cases[] = {
      {u"\\\\.\\Q:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},  // no such drive
      {u"\\\\.\\C:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},  // a folder drive has no raw backing
      {u"\\\\.\\E:", CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    File f = CreateFile(c.path, GENERIC_READ, kShareRw, c.disposition, 0);
    EXPECT_FALSE(f);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The drive letter is matched without regard to case.
  EXPECT_TRUE(CreateFile(u"\\\\.\\e:", GENERIC_READ, kShareRw, OPEN_EXISTING, 0));
  {
    // The fault is meant for this device path and fires once: the first call fails, and the same
    // call right after it succeeds although the fault object is still alive.
    ScopedFault fault(FaultCall::kDeviceIoControl, u"\\\\.\\E:", ERROR_GEN_FAILURE);
    File v = OpenVolume(u'E');
    EXPECT_EQ(Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, {}, 8).error, ERROR_GEN_FAILURE);
    EXPECT_TRUE(Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, {}, 8).ok);
  }
  // Sharing holds between raw handles as between files.
  File exclusive = CreateFile(u"\\\\.\\E:", GENERIC_READ, 0, OPEN_EXISTING, 0);
  // Share mode 0 keeps every second handle out, even though OpenVolume itself offers to share
  // reading and writing.
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(OpenVolume(u'E'));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST_F(VolumesTest, NtfsVolumeDataMatchesTheVolume) {
  NtfsVolumeOptions options;
  options.size = 64 * kMiB;
  const std::string raw = AddNtfsVolume(host_, u'E', options);
  File v = OpenVolume(u'E');
  Reply r = Ioctl(v, FSCTL_GET_NTFS_VOLUME_DATA, {}, 96);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.returned, 96u);
  const NtfsVolumeData d = ParseNtfsVolumeData(std::span<const uint8_t, 96>(r.out.data(), 96));

  // mkntfs -s 512 -c 4096 keeps the last sector for the backup boot sector.
  EXPECT_EQ(d.bytes_per_sector, 512u);
  EXPECT_EQ(d.bytes_per_cluster, 4096u);
  // 64 MiB is 131072 sectors, so the volume reports 131071, and 131071 / 8 gives 16383 whole
  // clusters.
  EXPECT_EQ(d.number_sectors, options.size / 512 - 1);
  EXPECT_EQ(d.total_clusters, (options.size / 512 - 1) / 8);
  EXPECT_EQ(d.bytes_per_file_record_segment, 1024u);
  // A 1024-byte record is smaller than a 4096-byte cluster, so the whole number of clusters per
  // record is 0.
  EXPECT_EQ(d.clusters_per_file_record_segment, 0u);
  EXPECT_GT(d.free_clusters, 0);
  EXPECT_LT(d.free_clusters, d.total_clusters);
  EXPECT_GT(d.mft_valid_data_length, 0);
  EXPECT_EQ(d.mft_valid_data_length % 1024, 0);

  // Independently: ntfsinfo, and the boot sector's serial at 0x48.
  const std::string info = NtfsInfo(raw, {"-m"});
  EXPECT_EQ(d.total_clusters, NtfsInfoNumber(info, "Volume Size in Clusters"));
  EXPECT_EQ(d.mft_start_lcn, NtfsInfoNumber(info, "LCN of Data Attribute for FILE_MFT"));
  EXPECT_EQ(d.mft2_start_lcn, NtfsInfoNumber(info, "LCN of Data Attribute for File_MFTMirr"));
  const std::string boot = ReadFileBytes(raw).substr(0, 512);
  EXPECT_EQ(static_cast<uint64_t>(d.volume_serial_number),
            LoadLittleEndian64(reinterpret_cast<const uint8_t*>(boot.data()) + 0x48));

  // Copying a file in takes clusters.
  v.Close();
  std::string error;
  const std::string source = host_.root() + "/one-mib";
  qvn::test::WriteFileBytes(source, RandomBytes(kMiB, 1));
  ASSERT_TRUE(NtfsCopyIn(raw, source, "/one.bin", &error)) << error;
  // The copy went straight into the image file, so a new handle is opened to read the counts after
  // it.
  v = OpenVolume(u'E');
  Reply again = Ioctl(v, FSCTL_GET_NTFS_VOLUME_DATA, {}, 96);
  ASSERT_TRUE(again.ok);
  // Offset 24 holds the free cluster count. The file alone needs 1 MiB / 4096 = 256 clusters, and
  // the file system may take more for its own records, hence at most and not equal.
  EXPECT_LE(At64(again.out, 24), d.free_clusters - kMiB / 4096);

  EXPECT_EQ(Ioctl(v, FSCTL_GET_NTFS_VOLUME_DATA, {}, 95).error, ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(VolumesTest, NtfsCallsOnAVolumeWithoutNtfs) {
  const std::string raw = host_.root() + "/blank.img";
  // All zeros, so there is no NTFS boot sector. The raw handle still opens and reports a length;
  // just the NTFS codes are refused.
  qvn::test::WriteFileBytes(raw, std::string(4 * kMiB, '\0'));
  DriveEntry d;
  d.letter = u'F';
  d.raw = raw;
  ASSERT_TRUE(SetDrive(d));
  File v = OpenVolume(u'F');
  ASSERT_TRUE(v);
  EXPECT_EQ(Ioctl(v, FSCTL_GET_NTFS_VOLUME_DATA, {}, 96).error, ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(0), 64).error, ERROR_INVALID_FUNCTION);
  Reply length = Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  ASSERT_TRUE(length.ok);
  EXPECT_EQ(At64(length.out, 0), 4 * kMiB);  // length 0 in the table: the whole backing
}

TEST_F(VolumesTest, VolumeBitmap) {
  NtfsVolumeOptions options;
  options.size = 64 * kMiB;
  options.files = {{"/data.bin", RandomBytes(3 * kMiB, 2)}};
  const std::string raw = AddNtfsVolume(host_, u'E', options);
  // $Bitmap as ntfs-3g's own reader sees it.
  std::string reference;
  ASSERT_EQ(RunTool({"ntfscat", raw, "$Bitmap"}, &reference), 0);
  // 16383 clusters here, and one bit for each, rounded up to whole bytes, makes (16383 + 7) / 8 =
  // 2048 map bytes.
  const int64_t total = (options.size / 512 - 1) / 8;
  const size_t bytes = static_cast<size_t>((total + 7) / 8);
  ASSERT_GE(reference.size(), bytes);

  File v = OpenVolume(u'E');
  // The size probe: header and 8 map bytes.
  Reply probe = Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(0), 24);
  // The call fails but still fills the buffer. The header gives the start and the cluster count,
  // from which a caller can size the next buffer: 16 + 2048 = 2064 bytes.
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.error, ERROR_MORE_DATA);
  EXPECT_EQ(probe.returned, 24u);
  EXPECT_EQ(At64(probe.out, 0), 0);
  EXPECT_EQ(At64(probe.out, 8), total);
  EXPECT_EQ(std::memcmp(probe.out.data() + 16, reference.data(), 8), 0);

  // The buffer is larger than needed, so the returned count must come from the map's size and not
  // from the buffer's.
  Reply full = Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(0), 16 + bytes + 536);
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.returned, 16 + bytes);
  EXPECT_EQ(std::string(full.out.begin() + 16, full.out.begin() + 16 + bytes),
            reference.substr(0, bytes));
  EXPECT_EQ(full.out[16 + bytes], 0xCD) << "nothing written past the map";

  // The starting cluster is rounded down to a multiple of 8.
  struct Start {
    int64_t asked;
    int64_t start;
  } starts[] = {{0, 0}, {7, 0}, {8, 8}, {13, 8}, {total - 1, (total - 1) & ~7}};
  // Asked for cluster 13, the reply starts at 8, counts 16383 - 8 = 16375 clusters and returns 16
  // + 2047 bytes. Asked for the last cluster, 16382, it starts at 16376 and holds a single map
  // byte for the 7 clusters left.
  for (const Start& s : starts) {
    SCOPED_TRACE(s.asked);
    Reply r = Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(s.asked), 16 + bytes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(At64(r.out, 0), s.start);
    EXPECT_EQ(At64(r.out, 8), total - s.start);
    EXPECT_EQ(r.returned, 16 + (total - s.start + 7) / 8);
    // The start is a multiple of 8, so the first map byte is a whole byte of $Bitmap and needs no
    // shifting.
    EXPECT_EQ(r.out[16], static_cast<uint8_t>(reference[static_cast<size_t>(s.start / 8)]));
  }
  // Valid starts run from 0 to the cluster count minus 1. The count itself, a negative start and a
  // missing input all give the same error.
  EXPECT_EQ(Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(total), 64).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(-1), 64).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(v, FSCTL_GET_VOLUME_BITMAP, {}, 64).error, ERROR_INVALID_PARAMETER);
  // Less than the 16-byte header is too small for any answer, unlike the 24-byte probe, which gets
  // ERROR_MORE_DATA and a partial map.
  EXPECT_EQ(Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(0), 15).error, ERROR_INSUFFICIENT_BUFFER);
}

// mkntfs marks the bits past the last cluster in use: the first of them
// stands for the cluster that holds the backup boot sector, which the volume's
// cluster count leaves out. The bitmap passes it through (doc/volumes.md), so
// an image of the volume keeps its backup boot sector.
TEST_F(VolumesTest, BitmapPassesThePaddingBitThrough) {
  NtfsVolumeOptions options;
  options.size = 64 * kMiB;
  AddNtfsVolume(host_, u'E', options);
  File v = OpenVolume(u'E');
  const int64_t total = (options.size / 512 - 1) / 8;
  ASSERT_EQ(total % 8, 7) << "the padding bit shares the last map byte";
  Reply r = Ioctl(v, FSCTL_GET_VOLUME_BITMAP, Le64(0), 16 + 4096);
  ASSERT_TRUE(r.ok) << r.error;
  // With 16383 clusters this is map byte 2047, and the padding bit is its bit 7.
  const uint8_t last = r.out[16 + static_cast<size_t>(total / 8)];
  EXPECT_NE(last & (1u << (total % 8)), 0u) << "padding bit for cluster " << total;
  // That cluster is the partition's last 4 KiB, whose last sector is the
  // backup boot sector.
  EXPECT_EQ((total + 1) * 4096, options.size);
}

TEST_F(VolumesTest, RetrievalPointersOfAFile) {
  NtfsVolumeOptions options;
  options.size = 64 * kMiB;
  // The 5 extra bytes spill into one more cluster: 1048581 bytes need 257 clusters, so the last
  // extent must end at 257.
  const std::string data = RandomBytes(kMiB + 5, 3);
  options.files = {{"/Big.bin", data}, {"/small.txt", "resident"}};
  // The handle names the file through the drive's folder; its extents come
  // from the volume. A unit test has no mount, so the folder holds stand-ins.
  options.folder = host_.root() + "/drives/E";
  fs::create_directories(options.folder);
  qvn::test::WriteFileBytes(options.folder + "/Big.bin", "");
  qvn::test::WriteFileBytes(options.folder + "/small.txt", "");
  const std::string raw = AddNtfsVolume(host_, u'E', options);

  // The case differs from both the folder entry and the name inside the volume, and both lookups
  // must still find the file.
  File f = CreateFile(u"E:\\big.BIN", GENERIC_READ, kShareRw | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  ASSERT_TRUE(f) << GetLastError();
  Reply r = Ioctl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), 4096);
  ASSERT_TRUE(r.ok) << r.error;
  auto pointers = ParseRetrievalPointers(std::span<const uint8_t>(r.out).first(r.returned));
  ASSERT_TRUE(pointers);
  ASSERT_GE(pointers->extents.size(), 1u);
  EXPECT_EQ(pointers->starting_vcn, 0);
  EXPECT_EQ(pointers->extents.back().next_vcn, (static_cast<int64_t>(data.size()) + 4095) / 4096);

  // Independently: ntfsinfo's run list, and the file's bytes on the volume.
  const std::string info = NtfsInfo(raw, {"-v", "-F", "/Big.bin"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      info, m, std::regex(R"(Runlist:\s*VCN\s*LCN\s*Length\s*0x0\s*0x([0-9a-f]+))")))
      << info;
  // The pattern captures the digits after 0x, so they are read as base 16.
  EXPECT_EQ(pointers->extents[0].lcn, std::stoll(m[1], nullptr, 16));
  File v = OpenVolume(u'E');
  std::string on_volume;
  int64_t vcn = pointers->starting_vcn;
  // Extents store where they end, not how long they are. Each one covers the clusters from the
  // previous end, or from starting_vcn for the first, up to next_vcn, and lies at lcn * 4096 from
  // the start of the volume.
  for (const RetrievalExtent& e : pointers->extents) {
    std::vector<uint8_t> chunk(static_cast<size_t>((e.next_vcn - vcn) * 4096));
    ASSERT_TRUE(SetFilePointerEx(v, e.lcn * 4096, nullptr, FILE_BEGIN));
    uint32_t n = 0;
    ASSERT_TRUE(ReadFile(v, chunk, &n));
    on_volume.append(chunk.begin(), chunk.begin() + n);
    vcn = e.next_vcn;
  }
  // The runs hold whole clusters, 257 * 4096 = 1052672 bytes, so the tail is cut off before
  // comparing. Comparing to true keeps a mismatch from printing a megabyte of random bytes.
  EXPECT_EQ(on_volume.substr(0, data.size()) == data, true);

  // From a VCN inside the run: the run's own start.
  Reply mid = Ioctl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(100), 4096);
  ASSERT_TRUE(mid.ok);
  // Offset 8 holds the starting VCN. It moves back to the start of the run that holds cluster 100,
  // so it can be less than what was asked.
  EXPECT_LE(At64(mid.out, 8), 100);
  // The end of the last extent is the first cluster past the file, and a start there has nothing
  // to return.
  EXPECT_EQ(
      Ioctl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(pointers->extents.back().next_vcn), 4096).error,
      ERROR_HANDLE_EOF);
  EXPECT_EQ(Ioctl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), 31).error, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Ioctl(f, FSCTL_GET_RETRIEVAL_POINTERS, {}, 4096).error, ERROR_INVALID_PARAMETER);

  File small = CreateFile(u"E:\\small.txt", GENERIC_READ, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(small);
  // A file this small is kept inside its own MFT record, so it has no clusters and the call
  // reports the end of the file, not an empty list.
  EXPECT_EQ(Ioctl(small, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), 4096).error, ERROR_HANDLE_EOF);
  // Only files of NTFS volumes have extents; a raw handle has none.
  File plain = CreateFile(u"C:\\x.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Ioctl(plain, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), 4096).error,
            ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Ioctl(v, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), 4096).error, ERROR_INVALID_PARAMETER);
}

TEST_F(VolumesTest, DriveTypes) {
  host_.AddFolderDrive(u'R', DriveType::kRemovable);
  host_.AddFolderDrive(u'S', DriveType::kCdrom);
  host_.AddFolderDrive(u'T', DriveType::kRemote);
  struct Case {
    std::u16string root;
    uint32_t type;
  } cases[] = {
      {u"C:\\", DRIVE_FIXED},       {u"c:", DRIVE_FIXED},   {u"C:\\some\\path", DRIVE_FIXED},
      {u"R:\\", DRIVE_REMOVABLE},   {u"S:\\", DRIVE_CDROM}, {u"T:\\", DRIVE_REMOTE},
      {u"Q:\\", DRIVE_NO_ROOT_DIR}, {u"", DRIVE_FIXED},  // the current drive
  };
  // The letter alone decides: the rest of the path need not exist, and a letter missing from the
  // drive table gives DRIVE_NO_ROOT_DIR.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.root));
    EXPECT_EQ(GetDriveType(c.root), c.type);
  }
}

TEST_F(VolumesTest, DiskFreeSpace) {
  NtfsVolumeOptions options;
  options.size = 64 * kMiB;
  AddNtfsVolume(host_, u'E', options);
  uint32_t spc = 0, bps = 0, free_clusters = 0, total_clusters = 0;
  ASSERT_TRUE(GetDiskFreeSpace(u"E:\\", &spc, &bps, &free_clusters, &total_clusters));
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(bps, 512u);
  EXPECT_EQ(total_clusters, (options.size / 512 - 1) / 8);
  EXPECT_GT(free_clusters, 0u);
  EXPECT_LT(free_clusters, total_clusters);

  // A folder drive reports the file system under its folder.
  ASSERT_TRUE(GetDiskFreeSpace(u"C:\\", &spc, &bps, &free_clusters, &total_clusters));
  EXPECT_EQ(bps, 512u);
  const fs::space_info space = fs::space(host_.LinuxPath(u"C:\\"));
  // Cluster counts are 32-bit, so a very large file system is reported as 0xFFFFFFFF clusters at
  // most. Both products are computed in 64 bits, as they would wrap in 32.
  EXPECT_EQ(uint64_t{total_clusters} * spc * bps,
            std::min<uint64_t>(space.capacity, 0xFFFFFFFFull * spc * bps));
  uint64_t caller = 0, total = 0, total_free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx(u"C:\\", &caller, &total, &total_free));
  // The byte counts of this call are 64-bit, so the full capacity is expected here without a cap.
  EXPECT_EQ(total, space.capacity);

  // A host fact sets what a drive reports.
  ASSERT_TRUE(SetMachineFact("DiskSpace.E", u"1048576 4194304"));
  ASSERT_TRUE(GetDiskFreeSpace(u"E:\\", &spc, &bps, &free_clusters, &total_clusters));
  EXPECT_EQ(free_clusters, 256u);
  EXPECT_EQ(total_clusters, 1024u);
  // A path below the root serves as well as the root, and the folder need not exist.
  ASSERT_TRUE(GetDiskFreeSpaceEx(u"E:\\any\\folder", &caller, &total, &total_free));
  EXPECT_EQ(caller, 1048576u);
  EXPECT_EQ(total, 4194304u);

  EXPECT_FALSE(GetDiskFreeSpace(u"Q:\\", &spc, &bps, &free_clusters, &total_clusters));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  {
    ScopedFault fault(FaultCall::kGetDiskFreeSpace, u"C:\\", ERROR_NOT_READY);
    EXPECT_FALSE(GetDiskFreeSpace(u"C:\\", &spc, &bps, &free_clusters, &total_clusters));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  }
}

TEST_F(VolumesTest, VolumeInformation) {
  NtfsVolumeOptions options;
  options.label = u"DATA";
  const std::string raw = AddNtfsVolume(host_, u'E', options);
  VolumeInformation info;
  ASSERT_TRUE(GetVolumeInformation(u"E:\\", &info));
  EXPECT_EQ(info.label, u"DATA");
  EXPECT_EQ(info.file_system, u"NTFS");
  const std::string boot = ReadFileBytes(raw).substr(0, 512);
  // The volume serial number reported here is the low 32 bits of the 64-bit one in the boot
  // sector.
  EXPECT_EQ(info.serial_number,
            LoadLittleEndian32(reinterpret_cast<const uint8_t*>(boot.data()) + 0x48));
  EXPECT_FALSE(GetVolumeInformation(u"Q:\\", &info));
}

TEST_F(VolumesTest, LockHoldsTheVolumeExclusively) {
  AddNtfsVolume(host_, u'E', {});
  File a = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  File b = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Ioctl(a, FSCTL_UNLOCK_VOLUME, {}, 0).error, ERROR_NOT_LOCKED);
  // The lock succeeds although b is open. While a holds it, b cannot lock and no new raw handle
  // opens, not even for reading.
  ASSERT_TRUE(Ioctl(a, FSCTL_LOCK_VOLUME, {}, 0).ok);
  EXPECT_EQ(Ioctl(b, FSCTL_LOCK_VOLUME, {}, 0).error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenVolume(u'E'));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Ioctl(a, FSCTL_DISMOUNT_VOLUME, {}, 0).ok);
  // The dismount did not release the lock, so there is still one to undo here.
  ASSERT_TRUE(Ioctl(a, FSCTL_UNLOCK_VOLUME, {}, 0).ok);
  EXPECT_TRUE(OpenVolume(u'E'));
  // Closing a locked handle lets the lock go.
  ASSERT_TRUE(Ioctl(b, FSCTL_LOCK_VOLUME, {}, 0).ok);
  b.Close();
  EXPECT_TRUE(OpenVolume(u'E'));
}

TEST_F(VolumesTest, ALockedVolumesFilesDoNotOpen) {
  NtfsVolumeOptions options;
  options.folder = host_.root() + "/drives/E";
  fs::create_directories(options.folder);
  AddNtfsVolume(host_, u'E', options);
  qvn::test::WriteFileBytes(options.folder + "/kept.txt", "kept");
  File v = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  ASSERT_TRUE(v);
  ASSERT_TRUE(Ioctl(v, FSCTL_LOCK_VOLUME, {}, 0).ok);
  // Every way in to the drive's files is refused, and nothing is written
  // into the folder where the file system stood.
  EXPECT_FALSE(CreateFile(u"E:\\kept.txt", GENERIC_READ, kShareRw, OPEN_EXISTING, 0));
  // The error is about access, not about sharing, even though the lock belongs to another handle.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateFile(u"E:\\new.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributes(u"E:\\kept.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(SetCurrentDirectory(u"E:\\"));
  // Looks at the host's folder directly, because asking through the drive would be refused whether
  // the file was there or not.
  EXPECT_FALSE(fs::exists(options.folder + "/new.txt"));
  // Unlocked, the drive's files still wait for the handle to go (on a
  // mounted drive its file system comes back then).
  ASSERT_TRUE(Ioctl(v, FSCTL_UNLOCK_VOLUME, {}, 0).ok);
  EXPECT_EQ(GetFileAttributes(u"E:\\kept.txt"), INVALID_FILE_ATTRIBUTES);
  v.Close();
  EXPECT_NE(GetFileAttributes(u"E:\\kept.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CreateFile(u"E:\\new.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
}

// The filter's kept map stands for every write since its last clean stop.
// A raw handle that may write, opened while the filter does not serve the
// drive, writes past it (a restore, an extension): the kept map no longer
// holds every write and must not be trusted when the volume is served again,
// else the next incremental leaves the restored blocks out.
TEST_F(VolumesTest, AWritableRawHandlePastTheFilterLeavesItsKeptMapUntrusted) {
  AddNtfsVolume(host_, u'E', {});
  const DriveEntry drive = *FindDrive(u'E');
  const std::string maps = FilterFolder() + "/maps";
  fs::create_directories(maps);
  // The identity ties a kept map to its backing file, offset and length. The same one is used to
  // save and to load, so a change in trust can come just from the handles opened in between.
  const VolumeIdentity identity{drive.raw, drive.offset,
                                static_cast<int64_t>(fs::file_size(drive.raw)) - drive.offset};
  // Stands in for a clean stop: an empty map, saved as one that can be trusted.
  ASSERT_TRUE(SaveVolumeMap(maps, u'E', identity, ChangeMap(identity.length), true));
  // The test depends on this: it is about handles opened while the filter is not serving the
  // drive.
  ASSERT_FALSE(FilterServes(u'E'));

  OpenVolume(u'E', GENERIC_READ).Close();
  EXPECT_TRUE(LoadVolumeMap(maps, u'E', identity).trusted) << "reading changes nothing";
  File v = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  ASSERT_TRUE(v);
  // Opening with write access is enough; nothing has been written yet and the handle is still
  // open.
  EXPECT_FALSE(LoadVolumeMap(maps, u'E', identity).trusted);
  // A drive the filter never kept a map of gets none.
  AddNtfsVolume(host_, u'F', {});
  EXPECT_TRUE(OpenVolume(u'F', GENERIC_READ | GENERIC_WRITE));
  // F has no saved map to distrust, so the open must not leave a marker file for it either.
  EXPECT_FALSE(fs::exists(maps + "/F.dirty"));
}

TEST_F(VolumesTest, ControlsThatTakeTheFileSystemNeedWriteAccess) {
  AddNtfsVolume(host_, u'E', {});
  File v = OpenVolume(u'E', GENERIC_READ);
  ASSERT_TRUE(v);
  // All three get the same input although just the extend call has a use for it; what is refused
  // is the read-only handle.
  for (uint32_t code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_EXTEND_VOLUME}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Ioctl(v, code, Le64((64 * kMiB) / 512), 0).error, ERROR_ACCESS_DENIED);
  }
  // The volume stays free for a handle that may write.
  File w = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  // The refused calls must not have left a lock behind, or this one would fail.
  EXPECT_TRUE(Ioctl(w, FSCTL_LOCK_VOLUME, {}, 0).ok);
}

TEST_F(VolumesTest, ExtendRefusesSizesOutsideThePartition) {
  NtfsVolumeOptions options;
  options.size = 16 * kMiB;
  AddNtfsVolume(host_, u'E', options);
  File v = OpenVolume(u'E', GENERIC_READ | GENERIC_WRITE);
  // 16 MiB is 32768 sectors. The cases try exactly that, one more, eight fewer, and an input too
  // short to hold a 64-bit count.
  const int64_t sectors = options.size / 512;
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    uint32_t error;
  } cases[] = {
      {Le64(sectors), true, 0},  // the size it has: nothing to do
      {Le64(sectors + 1), false, ERROR_INVALID_PARAMETER},
      {Le64(sectors - 8), false, ERROR_INVALID_PARAMETER},
      {{1, 2, 3}, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Decodes the input for the trace just when it is 8 bytes long, since At64 would read past the
    // end of the 3-byte one.
    SCOPED_TRACE(c.in.size() == 8 ? At64(c.in, 0) : -1);
    Reply r = Ioctl(v, FSCTL_EXTEND_VOLUME, c.in, 0);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// Pins the reply layouts byte by byte without a volume. Giving the set fields different values
// makes a field stored at the wrong offset show up.
TEST(VolumeLayoutsTest, ByteOffsets) {
  NtfsVolumeData d;
  d.volume_serial_number = 0x1122334455667788;
  d.total_clusters = 0x10;
  d.bytes_per_sector = 512;
  d.bytes_per_cluster = 4096;
  d.mft_start_lcn = 4;
  d.mft_zone_end = 0x99;
  uint8_t out[96] = {};
  StoreNtfsVolumeData(d, out);
  struct Field {
    size_t at;
    uint64_t value;
    int width;
  } fields[] = {{0, 0x1122334455667788, 8},
                {16, 0x10, 8},
                {40, 512, 4},
                {44, 4096, 4},
                {64, 4, 8},
                {88, 0x99, 8}};
  for (const Field& f : fields) {
    SCOPED_TRACE(f.at);
    // The width picks the reader: a 4-byte field read as 8 bytes would take in its neighbour, such
    // as 512 at 40 together with 4096 at 44.
    EXPECT_EQ(f.width == 8 ? LoadLittleEndian64(out + f.at) : LoadLittleEndian32(out + f.at),
              f.value);
  }
  EXPECT_EQ(ParseNtfsVolumeData(out).mft_zone_end, 0x99);

  // More extents than fit: the count says all, the bytes hold what fits.
  const DiskExtent extents[2] = {{1, 0x100000, 0x200000}, {2, 0, 0x1000}};
  // 40 bytes hold the 8-byte header and one 24-byte extent, 32 in all; the second would need 56.
  // The caller learns from the count of 2 that its buffer was too small.
  uint8_t small[40] = {};
  EXPECT_EQ(StoreDiskExtents(extents, small), 32u);
  EXPECT_EQ(LoadLittleEndian32(small), 2u);
  // 31 bytes cannot hold even one extent, so nothing is reported as stored.
  EXPECT_EQ(StoreDiskExtents(extents, std::span<uint8_t>(small, 31)), 0u);
}

}  // namespace
}  // namespace platform
