// The file layer on a real ntfs-3g mount: attributes live in NTFS itself (read
// back with ntfsinfo once unmounted), a rename without replace works although
// FUSE refuses RENAME_NOREPLACE, and a new system file (the way images are
// written) survives ntfs-3g's reading of short system files as Interix FIFOs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/ntfs_metadata.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Drive E: is an ntfs-3g mount of a fresh NTFS image; unmounted however the test ends.
class NtfsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = host_.root() + "/e.img";
    mount_ = host_.root() + "/mnt-e";
    fs::create_directories(mount_);
    qvn::test::WriteFileBytes(image_, "");
    fs::resize_file(image_, 64 << 20);
    if (std::system(("mkntfs -F -q -Q -L QVNTEST '" + image_ + "' >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("ntfs-3g '" + image_ + "' '" + mount_ + "' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "no mkntfs, ntfs-3g or FUSE here";
    }
    mounted_ = true;
    DriveEntry e;
    e.letter = u'E';
    e.folder = mount_;
    e.raw = image_;
    e.mount = "ntfs-3g";
    ASSERT_TRUE(SetDrive(e));
  }
  void TearDown() override { Unmount(); }
  void Unmount() {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount '" + mount_ + "'").c_str()), 0);
    }
    mounted_ = false;
  }
  // The attributes NTFS keeps for |name| (in the volume's root), as ntfsinfo prints them.
  std::string NtfsAttributes(const std::string& name) {
    const std::string info = Output("ntfsinfo -F '/" + name + "' '" + image_ + "'");
    const size_t at = info.find("File attributes:");
    if (at == std::string::npos) return info;
    const size_t end = info.find('\n', at);
    std::string line = info.substr(at + 16, end - at - 16);
    return line.substr(line.find_first_not_of(" \t"));
  }

  qvn::test::TempHost host_;
  std::string image_, mount_;
  bool mounted_ = false;
};

TEST_F(NtfsFilesTest, ImagesKeepTheirAttributesInNtfs) {
  // As an image is written: no sharing, unbuffered, created with the system bit.
  alignas(kSectorSize) static uint8_t block[64 * 1024];
  for (size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<uint8_t>(i * 7);
  {
    File f = CreateFile(u"E:\\C.qvn.new", GENERIC_WRITE, 0, CREATE_ALWAYS,
                        FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_TRUE(f.valid()) << GetLastError();
    EXPECT_FALSE(CreateFile(u"E:\\C.qvn.new", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, 0)
                     .valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(f, block, &n));
    EXPECT_EQ(n, sizeof(block));
  }
  EXPECT_EQ(GetFileAttributes(u"E:\\C.qvn.new"), FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(MoveFile(u"E:\\C.qvn.new", u"E:\\C.qvn"));
  {
    File f = CreateFile(u"E:\\c.QVN", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_TRUE(f.valid()) << GetLastError();
    static uint8_t back[sizeof(block)];
    uint32_t n = 0;
    ASSERT_TRUE(ReadFile(f, back, &n));
    ASSERT_EQ(n, sizeof(back));
    EXPECT_EQ(std::memcmp(back, block, sizeof(block)), 0);
  }
  // A rename never replaces.
  ASSERT_TRUE(CopyFile(u"E:\\C.qvn", u"E:\\D.qvn", true));
  EXPECT_FALSE(MoveFile(u"E:\\D.qvn", u"E:\\C.qvn"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // The workflow markers, then NTFS's own record of them.
  ASSERT_TRUE(SetFileAttributes(u"E:\\C.qvn", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributes(u"E:\\C.qvn"), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(SetFileAttributes(u"E:\\D.qvn", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes(u"E:\\D.qvn"), FILE_ATTRIBUTE_NORMAL);
  Unmount();
  EXPECT_EQ(NtfsAttributes("C.qvn"), "HIDDEN SYSTEM (0x00000006)");
  EXPECT_EQ(NtfsAttributes("D.qvn"), "(0x00000000)");
}

// A create of a new name finds the name in any other case, also once the
// folder's names are kept between creates: a change made meanwhile by
// anyone (here straight on the mount) is seen.
TEST_F(NtfsFilesTest, ACreateOfANewNameSeesEveryCaseOfIt) {
  fs::create_directories(mount_ + "/Place");
  struct Step {
    const char* outside;     // made on the mount first, not through the layer ("" none)
    const char16_t* create;  // CREATE_NEW through the layer
    uint32_t error;          // 0: created
  };
  const Step steps[] = {
      {"", u"E:\\place\\new1.txt", 0},
      {"Other.TXT", u"E:\\Place\\other.txt", ERROR_FILE_EXISTS},
      {"", u"E:\\Place\\NEW1.TXT", ERROR_FILE_EXISTS},  // made by the layer before
      {"", u"E:\\Place\\new2.txt", 0},
      {"", u"E:\\Place\\New2.Txt", ERROR_FILE_EXISTS},
      {"Third", u"E:\\Place\\THIRD", ERROR_FILE_EXISTS},
      {"Sub/", u"E:\\Place\\SUB", ERROR_ACCESS_DENIED},  // a folder
      {"", u"E:\\Place\\new3.txt", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(ToUtf8(step.create));
    const std::string outside = step.outside;
    if (!outside.empty() && outside.back() == '/') {
      fs::create_directories(mount_ + "/Place/" + outside);
    } else if (!outside.empty()) {
      qvn::test::WriteFileBytes(mount_ + "/Place/" + outside, "x");
    }
    File f = CreateFile(step.create, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(f.valid(), step.error == 0);
    if (step.error != 0) {
      EXPECT_EQ(GetLastError(), step.error);
    }
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(mount_ + "/Place")) ++files;
  EXPECT_EQ(files, 6u) << "no second name in another case";
}

// Names are found through the folders' indexes: in a root too large for
// one index node (a tree of INDX records), every file the listing shows is
// found by its name in any case, with the listing's size, and names that are
// not there are not found.
TEST_F(NtfsFilesTest, NamesAreFoundThroughTheIndexInAnyCase) {
  constexpr int kFiles = 3000;
  std::map<std::u16string, uint64_t> made;  // name -> size
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    // Mixed cases, and names outside ASCII, spread over the index's order.
    std::snprintf(name, sizeof name,
                  i % 3 == 0   ? "file-%04d.bin"
                  : i % 3 == 1 ? "FILE-%04d.Bin"
                               : "\xc3\x84rger-%04d",
                  i);
    const size_t size = static_cast<size_t>(i % 97);
    qvn::test::WriteFileBytes(mount_ + "/" + name, std::string(size, 'x'));
    made[FromUtf8(name)] = size;
  }
  fs::create_directories(mount_ + "/Sub Folder");
  qvn::test::WriteFileBytes(mount_ + "/Sub Folder/Inner.txt", "inner");
  qvn::test::WriteFileBytes(mount_ + "/Big.bin", std::string(256 * 1024, 'b'));
  made[u"Sub Folder"] = 0;
  made[u"Big.bin"] = 256 * 1024;
  Unmount();

  // The listing holds what was made, each once, in the index's order (upper case).
  std::vector<internal::NtfsEntry> root;
  ASSERT_TRUE(internal::ListNtfsFolder(image_, 0, u"\\", &root));
  std::map<std::u16string, uint64_t> listed;
  for (size_t i = 0; i < root.size(); ++i) {
    EXPECT_TRUE(listed.emplace(root[i].name, root[i].size).second) << ToUtf8(root[i].name);
    if (i > 0) {
      EXPECT_LT(CompareIgnoreCase(root[i - 1].name, root[i].name), 0);
    }
  }
  EXPECT_EQ(listed, made);
  EXPECT_EQ(root.size(), made.size());

  auto lower = [](std::u16string s) {
    for (char16_t& c : s) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return s;
  };
  int misses = 0;
  for (const auto& [made_name, size] : made) {
    for (const std::u16string& name : {made_name, ToUpper(made_name), lower(made_name)}) {
      internal::NtfsEntry found;
      if (!internal::StatNtfsFile(image_, 0, u"\\" + name, &found) || found.size != size) {
        ADD_FAILURE() << ToUtf8(name);
        if (++misses > 5) return;
      }
    }
  }
  internal::NtfsEntry inner;
  ASSERT_TRUE(internal::StatNtfsFile(image_, 0, u"\\sub folder\\INNER.TXT", &inner));
  EXPECT_EQ(inner.size, 5u);

  struct Missing {
    const char16_t* path;
    uint32_t error;
  };
  const Missing missing[] = {
      {u"\\file-9999.bin", ERROR_FILE_NOT_FOUND},
      {u"\\file-0001.bi", ERROR_FILE_NOT_FOUND},
      {u"\\a", ERROR_FILE_NOT_FOUND},
      {u"\\\xFFFF", ERROR_FILE_NOT_FOUND},
      {u"\\Sub Folder\\none", ERROR_FILE_NOT_FOUND},
      {u"\\none\\Inner.txt", ERROR_FILE_NOT_FOUND},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(ToUtf8(m.path));
    internal::NtfsEntry e;
    EXPECT_FALSE(internal::StatNtfsFile(image_, 0, m.path, &e));
    EXPECT_EQ(GetLastError(), m.error);
  }
  std::vector<internal::NtfsEntry> none;
  EXPECT_FALSE(internal::ListNtfsFolder(image_, 0, u"\\none", &none));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  std::vector<internal::NtfsRun> runs;
  bool resident = true;
  ASSERT_TRUE(internal::ReadNtfsFileRuns(image_, 0, u"\\big.BIN", &runs, &resident));
  EXPECT_FALSE(resident);
  int64_t clusters = 0;
  for (const internal::NtfsRun& r : runs) clusters += r.length;
  EXPECT_EQ(clusters, 256 * 1024 / 4096);
  ASSERT_TRUE(internal::ReadNtfsFileRuns(image_, 0, u"\\Sub Folder\\Inner.txt", &runs, &resident));
  EXPECT_TRUE(resident);
}

}  // namespace
}  // namespace platform
