/*
 * Tests INI-style profile files: reading strings, listings, integers and checksummed byte blocks,
 * and writing them one at a time or as one batch. Most tests share a single catalog file, reached
 * by its Windows name through the calls and by its Linux path for raw bytes. Comparing raw bytes
 * checks encoding, line ends and layout without relying on the reader. A write goes to a temporary
 * file that is then renamed over the old one, so the fault tests strike the write, the rename and
 * the flush in turn and look at what remains.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::ReadFileBytes;
using qvn::test::WriteFileBytes;

// Must name the same file as file_, which SetUp builds from the Linux path of C:\.
constexpr char16_t kCatalog[] = u"C:\\store\\Catalog\\PC.cat";

// Puts the byte order mark first and then the low byte of each unit before the high one: "A"
// becomes FF FE 41 00.
std::string Utf16Le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// A catalog folder on drive C:; files are written by hand, never through the code under test.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = host_.LinuxPath(u"C:\\");
    fs::create_directories(folder_ + "/store/Catalog");
    folder_ += "/store/Catalog";
    file_ = folder_ + "/PC.cat";
  }
  std::u16string Get(std::u16string_view section, std::u16string_view key,
                     std::u16string_view def = u"", size_t size = 256) {
    // The filler shows up in comparisons if the call counts characters it did not write. The
    // result leaves out the terminator, so it gives the length directly.
    std::vector<char16_t> out(size, u'#');
    const uint32_t n = GetPrivateProfileString(section, key, def, out, kCatalog);
    EXPECT_LE(n, size);
    return std::u16string(out.data(), n);
  }
  // The order of a directory listing is unspecified, so callers compare it only when one name is
  // expected, or look at the size.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    return names;
  }

  qvn::test::TempHost host_;
  std::string folder_;
  std::string file_;
};

TEST_F(ProfileTest, ANewFileIsUtf16WithByteOrderMarkAndCrlf) {
  ASSERT_TRUE(WritePrivateProfileString(u"LastBackup", u"C_NAME", u"C20240101.qvn", kCatalog));
  ASSERT_TRUE(WritePrivateProfileString(u"BaseBackup", u"C_TYPE", u"7", kCatalog));
  // Goes to the end of its own section, although another section already follows, and does not
  // open a second [LastBackup].
  ASSERT_TRUE(WritePrivateProfileString(u"LastBackup", u"C_GUID", u"{x}", kCatalog));
  EXPECT_EQ(ReadFileBytes(file_), Utf16Le(u"[LastBackup]\r\nC_NAME=C20240101.qvn\r\n"
                                          u"C_GUID={x}\r\n[BaseBackup]\r\nC_TYPE=7\r\n"));
  // Written through a temporary file that is gone again.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"PC.cat"});
}

TEST_F(ProfileTest, ReadingFollowsTheWindowsRules) {
  WriteFileBytes(file_,
                 "; comment=not a key\r\n"
                 "top=before any section\r\n"
                 "  [ LastBackup ]  \r\n"
                 "C_NAME = C1.qvn  \r\n"
                 "; note=a comment\r\n"
                 "quoted=\"  spaced  \"\r\n"
                 "single='x'\r\n"
                 "half=\"open\r\n"
                 "empty=\r\n"
                 "bare\r\n"
                 "c_name=second wins never\r\n"
                 "\r\n"
                 "[Other]\r\n"
                 "k=v\r\n"
                 "[lastbackup]\r\n"
                 "late=in a repeated section\r\n");
  struct Case {
    std::u16string section, key, def;
    size_t size;
    std::u16string expect;  // the characters counted by the result
  };
  // The default is used only when the key is absent: a key with nothing after =, or without any =,
  // reads as empty. A quote without a partner stays in the value. A size of 4 leaves room for
  // three characters and the zero. The listings are built with explicit lengths because they
  // contain zeros: 11 + 6 + 11 = 28 for the section names.
  const Case cases[] = {
      {u"LastBackup", u"C_NAME", u"", 256, u"C1.qvn"},
      {u"LASTBACKUP", u"c_name", u"", 256, u"C1.qvn"},
      {u"LastBackup", u"quoted", u"", 256, u"  spaced  "},
      {u"LastBackup", u"single", u"", 256, u"x"},
      {u"LastBackup", u"half", u"", 256, u"\"open"},
      {u"LastBackup", u"empty", u"dflt", 256, u""},
      {u"LastBackup", u"bare", u"dflt", 256, u""},
      {u"LastBackup", u"missing", u"dflt  ", 256, u"dflt"},  // trailing blanks of a default go
      {u"LastBackup", u"late", u"dflt", 256, u"dflt"},       // the first section only
      {u"LastBackup", u"top", u"dflt", 256, u"dflt"},
      {u"LastBackup", u"; note", u"dflt", 256, u"dflt"},
      {u"Nope", u"C_NAME", u"dflt", 256, u"dflt"},
      {u"Other", u"K", u"", 256, u"v"},
      // Cut to fit, with a terminator.
      {u"LastBackup", u"C_NAME", u"", 4, u"C1."},
      {u"LastBackup", u"C_NAME", u"", 1, u""},
      {u"Nope", u"x", u"abcdef", 3, u"ab"},
      // Listings: zero after each name, a second zero at the end.
      {u"", u"", u"", 256, std::u16string(u"LastBackup\0Other\0lastbackup\0", 28)},
      {u"Other", u"", u"", 256, std::u16string(u"k\0", 2)},
      {u"LastBackup", u"", u"", 256,
       std::u16string(u"C_NAME\0quoted\0single\0half\0empty\0bare\0c_name\0", 44)},
      {u"", u"", u"", 8, std::u16string(u"LastBa", 6)},  // cut: size - 2
      {u"Nope", u"", u"dflt", 256, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.section) + "/" + ToUtf8(c.key) + " size " + std::to_string(c.size));
    std::vector<char16_t> out(c.size, u'#');
    const uint32_t n = GetPrivateProfileString(c.section, c.key, c.def, out, kCatalog);
    // Stops the row on a wrong count, because the checks below use it as an index into the buffer.
    ASSERT_EQ(n, c.expect.size());
    EXPECT_EQ(std::u16string(out.data(), n), c.expect);
    EXPECT_EQ(out[n], u'\0');
    // A list ends in two zeros: its last name's and one more (both after a cut name).
    if (c.key.empty() && n > 0) {
      // In a full list the last name's zero is at n - 1 and the extra one at n. In the cut list of
      // size 8, n is 6 and the zeros are at 6 and 7.
      EXPECT_TRUE(out[n - 1] == u'\0' || out[n + 1] == u'\0') << "list end";
    }
  }
}

TEST_F(ProfileTest, AMissingFileReadsAsDefaults) {
  EXPECT_EQ(Get(u"S", u"K", u"dflt"), u"dflt");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(u"", u""), u"");
  // The default passes through unsigned, so -3 comes back as 4294967293.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"K", -3, kCatalog), static_cast<uint32_t>(-3));
  uint8_t bytes[4];
  EXPECT_FALSE(GetPrivateProfileStruct(u"S", u"K", bytes, kCatalog));
  // None of the reads above may create the file.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProfileTest, IntegersTakeTheLeadingDigits) {
  WriteFileBytes(file_, "[S]\nplain=42\nneg=-7\nplus= +5 \ntail=12abc\nword=abc\nempty=\n");
  struct Case {
    const char16_t* key;
    uint32_t expect;
  };
  // Text without leading digits counts as 0, but an empty value counts as missing and gives the
  // default. Blanks and a sign before the digits are accepted.
  const Case cases[] = {
      {u"plain", 42}, {u"neg", static_cast<uint32_t>(-7)},
      {u"plus", 5},   {u"tail", 12},
      {u"word", 0},   {u"empty", 99},
      {u"none", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.key));
    EXPECT_EQ(GetPrivateProfileInt(u"s", c.key, 99, kCatalog), c.expect);
  }
}

TEST_F(ProfileTest, WritesReplaceInsertAndDelete) {
  WriteFileBytes(file_, Utf16Le(u"[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n"));
  // The lookup ignores case, but the line is rewritten with the caller's spelling, so x becomes X
  // in the expected bytes.
  ASSERT_TRUE(WritePrivateProfileString(u"a", u"X", u"10", kCatalog));    // replace
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"w", u"new", kCatalog));   // before the blank line
  // A null value removes the key and leaves the section header, even with no keys beneath it.
  ASSERT_TRUE(WritePrivateProfileString(u"B", u"z", nullptr, kCatalog));  // delete the key
  ASSERT_TRUE(WritePrivateProfileString(u"C", u"k", u"v", kCatalog));     // a new section
  EXPECT_EQ(ReadFileBytes(file_),
            Utf16Le(u"[A]\r\nX=10\r\ny=2\r\nw=new\r\n\r\n[B]\r\n[C]\r\nk=v\r\n"));
  // A null key removes the header together with everything in the section.
  ASSERT_TRUE(WritePrivateProfileString(u"b", nullptr, nullptr, kCatalog));  // the whole section
  EXPECT_EQ(ReadFileBytes(file_), Utf16Le(u"[A]\r\nX=10\r\ny=2\r\nw=new\r\n\r\n[C]\r\nk=v\r\n"));
  EXPECT_EQ(Get(u"A", u"x"), u"10");

  // Deleting what is not there changes nothing and makes no file.
  fs::remove(file_);
  // Deleting counts as a success when there is nothing to delete.
  EXPECT_TRUE(WritePrivateProfileString(u"A", u"x", nullptr, kCatalog));
  EXPECT_TRUE(WritePrivateProfileString(u"A", nullptr, nullptr, kCatalog));
  EXPECT_FALSE(fs::exists(file_));

  // A missing folder fails the write.
  EXPECT_FALSE(WritePrivateProfileString(u"A", u"x", u"1", u"C:\\none\\PC.cat"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(ProfileTest, RewritesKeepTheFilesForm) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"UTF-8, LF", "[S]\nk=caf\xC3\xA9\n", "[S]\nk=caf\xC3\xA9\nn=\xC3\xA9t\xC3\xA9\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[S]\r\nk=1\r\n",
       "\xEF\xBB\xBF[S]\r\nk=1\r\nn=\xC3\xA9t\xC3\xA9\r\n"},
      {"8-bit code page", "[S]\r\nk=caf\xE9\r\n", "[S]\r\nk=caf\xE9\r\nn=\xE9t\xE9\r\n"},
      {"UTF-16LE", Utf16Le(u"[S]\r\nk=1\r\n"), Utf16Le(u"[S]\r\nk=1\r\nn=\u00E9t\u00E9\r\n")},
      {"no final line end", "[S]\r\nk=1", "[S]\r\nk=1\r\nn=\xC3\xA9t\xC3\xA9\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(file_, c.before);
    ASSERT_TRUE(WritePrivateProfileString(u"S", u"n", u"\u00E9t\u00E9", kCatalog));
    EXPECT_EQ(ReadFileBytes(file_), c.after);
    // Reading the value back shows that reader and writer choose the same encoding for each form.
    EXPECT_EQ(Get(u"S", u"n"), u"\u00E9t\u00E9");
  }
}

TEST_F(ProfileTest, StructValuesCarryAChecksum) {
  const uint8_t bytes[] = {0x01, 0xFF, 0x10};
  ASSERT_TRUE(WritePrivateProfileStruct(u"S", u"K", bytes, kCatalog));
  // Two hex digits per byte, followed by the low byte of their sum, here 10.
  EXPECT_EQ(Get(u"S", u"K"), u"01FF1010");  // 0x01 + 0xFF + 0x10 = 0x110

  uint8_t back[3] = {};
  ASSERT_TRUE(GetPrivateProfileStruct(u"s", u"k", back, kCatalog));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(bytes, bytes + 3));
  // A buffer of four bytes does not fit a stored value of three; the sizes must match exactly.
  uint8_t wrong_size[4];
  EXPECT_FALSE(GetPrivateProfileStruct(u"S", u"K", wrong_size, kCatalog));

  // "?_BASELENTH" := -VolumeLength, 8 bytes little-endian.
  const int64_t length = -(int64_t{40} << 30);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i)
    le[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
  ASSERT_TRUE(WritePrivateProfileStruct(u"BaseBackup", u"C_BASELENTH", le, kCatalog));
  EXPECT_EQ(Get(u"BaseBackup", u"C_BASELENTH"), u"00000000F6FFFFFFF3");

  struct Case {
    const char* value;
    bool ok;
  };
  // Hex digits may be in either case. The others fail on a wrong checksum, a value one byte short,
  // one byte too many, and a character that is not hex.
  const Case cases[] = {
      {"01FF1010", true}, {"01ff1010", true},    {"01FF1011", false},
      {"01FF10", false},  {"01FF1010AA", false}, {"01FG1010", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteFileBytes(file_, std::string("[S]\nK=") + c.value + "\n");
    EXPECT_EQ(GetPrivateProfileStruct(u"S", u"K", back, kCatalog), c.ok);
  }
}

TEST_F(ProfileTest, AFailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"old", kCatalog));
  const std::string before = ReadFileBytes(file_);
  {
    // Fails the writing of the temporary file; the next block lets that succeed and fails the
    // rename. In both cases the old bytes must remain and the temporary file must be gone.
    ScopedFault fault(FaultCall::kWriteFile, u"*.tmp", ERROR_DISK_FULL);
    EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"new", kCatalog));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  }
  {
    ScopedFault fault(FaultCall::kMoveFile, u"*", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"new", kCatalog));
  }
  EXPECT_EQ(ReadFileBytes(file_), before);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"PC.cat"});

  // The attributes of the file survive a rewrite.
  ASSERT_TRUE(SetFileAttributes(kCatalog, FILE_ATTRIBUTE_HIDDEN));
  // The rewrite puts a new file in place of the old one, so the hidden attribute has to be carried
  // over to it.
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"new", kCatalog));
  EXPECT_EQ(GetFileAttributes(kCatalog), FILE_ATTRIBUTE_HIDDEN);
  // A read-only file is not written.
  ASSERT_TRUE(SetFileAttributes(kCatalog, FILE_ATTRIBUTE_READONLY));
  // Refused even though the folder would allow a rename over the file; the value read afterwards
  // is still the previous one.
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"newer", kCatalog));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(u"S", u"k"), u"new");
}

TEST_F(ProfileTest, WritesThatHoldTogetherAreOneReplacement) {
  // Starting point for both files. Single calls produce the expected result in one, and the batch
  // has to match it byte for byte in the other.
  const std::string start = Utf16Le(u"[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n[D]\r\nq=0\r\n");
  const uint8_t bytes[] = {0x01, 0xFF, 0x10};
  // The same writes one call at a time, into a second file.
  constexpr char16_t kSingle[] = u"C:\\store\\Catalog\\single.cat";
  WriteFileBytes(folder_ + "/single.cat", start);
  ASSERT_TRUE(WritePrivateProfileString(u"a", u"X", u"10", kSingle));
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"w", u"new", kSingle));
  ASSERT_TRUE(WritePrivateProfileString(u"B", u"z", nullptr, kSingle));
  ASSERT_TRUE(WritePrivateProfileStruct(u"C", u"K", bytes, kSingle));
  ASSERT_TRUE(WritePrivateProfileString(u"d", nullptr, nullptr, kSingle));
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"w", u"newer", kSingle));
  // Builds a new update on each call, so the attempt that fails leaves nothing behind for the one
  // that succeeds. Key w is written twice, and the later value has to win.
  auto update = [&] {
    PrivateProfileUpdate u(kCatalog);
    u.WriteString(u"a", u"X", u"10");
    u.WriteString(u"A", u"w", u"new");
    u.WriteString(u"B", u"z", nullptr);
    u.WriteStruct(u"C", u"K", bytes);
    u.WriteString(u"d", nullptr, nullptr);
    u.WriteString(u"A", u"w", u"newer");
    return u.Commit();
  };

  WriteFileBytes(file_, start);
  {
    // A failed replacement leaves the file as it was, and no temporary file.
    ScopedFault fault(FaultCall::kMoveFile, u"*.tmp", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(update());
    EXPECT_EQ(ReadFileBytes(file_), start);
    // The two names are PC.cat and single.cat; a leftover temporary file would make three.
    EXPECT_EQ(FolderNames().size(), 2u);
  }
  {
    // One rename for all of them: a fault on the second one never fires.
    ScopedFault fault(FaultCall::kMoveFile, u"*.tmp", ERROR_ACCESS_DENIED, 1, 1);
    // The fault lets one rename pass and waits for the next. A batch that replaced the file once
    // per write would run into it and fail here.
    ASSERT_TRUE(update());
  }
  EXPECT_EQ(ReadFileBytes(file_), ReadFileBytes(folder_ + "/single.cat"));
  EXPECT_EQ(Get(u"A", u"w"), u"newer");
  {
    // The new name is flushed with its folder; a flush that fails is reported.
    ScopedFault fault(FaultCall::kFlushFile, u"*\\Catalog*", ERROR_DISK_FULL);
    PrivateProfileUpdate u(kCatalog);
    u.WriteString(u"A", u"x", u"11");
    EXPECT_FALSE(u.Commit());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  }
}

TEST_F(ProfileTest, FaultsFailReadsAndWrites) {
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"7", kCatalog));
  {
    // The -1 keeps the fault active for all the reads in this block instead of a single one.
    ScopedFault fault(FaultCall::kProfileRead, u"*\\PC.cat", ERROR_ACCESS_DENIED, -1);
    EXPECT_EQ(Get(u"S", u"k", u"dflt"), u"dflt");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The file holds 7, so getting 3 shows that a failed read falls back to the default.
    EXPECT_EQ(GetPrivateProfileInt(u"S", u"k", 3, kCatalog), 3u);
    uint8_t b[1];
    EXPECT_FALSE(GetPrivateProfileStruct(u"S", u"k", b, kCatalog));
  }
  {
    ScopedFault fault(FaultCall::kProfileWrite, u"C:\\store\\Catalog\\PC.cat", ERROR_DISK_FULL);
    EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"8", kCatalog));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  }
  // The write that failed did not touch the stored value.
  EXPECT_EQ(GetPrivateProfileInt(u"S", u"k", 3, kCatalog), 7u);
}

TEST_F(ProfileTest, RelativeNamesAndBareNames) {
  // A path with a folder is relative to the current directory ...
  fs::create_directories(folder_ + "/../RecoveryPoint/PC/run");
  ASSERT_TRUE(SetCurrentDirectory(u"C:\\store\\RecoveryPoint\\PC\\run"));
  // From run, the three .. climb past run, PC and RecoveryPoint to store, and Catalog\PC.cat below
  // it is the usual catalog.
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"v", u"..\\..\\..\\Catalog\\PC.cat"));
  EXPECT_EQ(Get(u"S", u"k"), u"v");
  // ... a bare name lives in the Windows folder.
  const std::string windows = host_.LinuxPath(u"C:\\WINDOWS");
  fs::create_directories(windows);
  // A name without a folder ignores the current directory, which is still the run folder here.
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"w", u"bare.ini"));
  EXPECT_TRUE(fs::exists(windows + "/bare.ini"));
}

}  // namespace
}  // namespace platform
