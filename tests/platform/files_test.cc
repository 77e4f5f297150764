/*
 * Runs the Windows-style file calls against a temporary host, where a path such as C:\work\f
 * stands for a file in a Linux folder. A test usually sets its files up on the Linux side, makes
 * the call under test by the Windows name, checks the result together with GetLastError, and then
 * looks at the Linux side again. The fixture's current directory is C:\work, so relative names
 * mean that folder. Faults armed by path pattern make chosen calls fail, and two disabled tests
 * serve as child processes that other tests start from this same program.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_state.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::ReadFileBytes;
using qvn::test::WriteFileBytes;

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Runs "C:\work" as the current directory of a fresh host.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Linux(u"C:\\work"));
    ASSERT_TRUE(SetCurrentDirectory(u"C:\\work"));
  }
  std::string Linux(std::u16string_view path) const { return host_.LinuxPath(path); }
  // Put and Bytes take the Linux path, so a test's setup and its check of the content do not
  // depend on the calls being tested, nor on the sharing rules of open handles.
  void Put(std::u16string_view path, std::string_view bytes) const {
    WriteFileBytes(Linux(path), bytes);
  }
  std::string Bytes(std::u16string_view path) const { return ReadFileBytes(Linux(path)); }
  // Looks at a link itself and not at its target, so a dangling link still counts as existing.
  bool Exists(std::u16string_view path) const {
    return fs::exists(fs::symlink_status(Linux(path)));
  }

  qvn::test::TempHost host_;
};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(FilesTest, DispositionsAndTheirLastErrors) {
  struct Case {
    uint32_t disposition;
    bool exists;
    bool opens;
    uint32_t error;
    const char* content_after;  // of the file, which held "old" when it existed
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    fs::remove(Linux(u"C:\\work\\f.bin"));
    if (c.exists) Put(u"C:\\work\\f.bin", "old");
    // A value that no case expects, so that a success which leaves the last error alone is told
    // apart from one that sets ERROR_SUCCESS.
    SetLastError(12345);
    {
      File f = CreateFile(u"f.bin", kReadWrite, 0, c.disposition, FILE_ATTRIBUTE_NORMAL);
      EXPECT_EQ(f.valid(), c.opens);
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Null in the table: the failed open must not have made the file.
    if (c.content_after == nullptr) {
      EXPECT_FALSE(Exists(u"C:\\work\\f.bin"));
    } else {
      EXPECT_EQ(Bytes(u"C:\\work\\f.bin"), c.content_after);
    }
    // Whatever the disposition, a missing folder is a missing path.
    File none = CreateFile(u"C:\\work\\missing\\f.bin", kReadWrite, 0, c.disposition, 0);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
}

TEST_F(FilesTest, NamesMatchWithoutRegardToCase) {
  Put(u"C:\\work\\Data.Bin", "x");
  File f = CreateFile(u"C:\\WORK\\data.BIN", GENERIC_READ, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(f.valid());
  // The handle keeps both names: the Linux path has the spelling found on disk, the Windows path
  // the one the caller gave.
  EXPECT_EQ(f.state()->linux_path, Linux(u"C:\\work\\Data.Bin"));
  EXPECT_EQ(f.state()->windows_path, u"C:\\WORK\\data.BIN");
}

TEST_F(FilesTest, FoldersOpenOnlyWithBackupSemantics) {
  fs::create_directories(Linux(u"C:\\work\\dir"));
  File plain = CreateFile(u"dir", GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  EXPECT_FALSE(plain.valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  File folder =
      CreateFile(u"dir", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(folder.state()->directory);
  uint8_t byte;
  // Starts at 7 so that the check shows that the failed read sets the count to 0.
  uint32_t got = 7;
  EXPECT_FALSE(ReadFile(folder, {&byte, 1}, &got));
  EXPECT_EQ(got, 0u);

  // With backup semantics the folder can be opened, so CREATE_NEW fails because the name exists
  // and not for lack of access.
  File again = CreateFile(u"dir", GENERIC_READ, kShareAll, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(FilesTest, ReadWriteSeekAndCut) {
  File f = CreateFile(u"rw.bin", kReadWrite, 0, CREATE_NEW, 0);
  ASSERT_TRUE(f.valid());
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(f, AsBytes("hello world"), &n));
  EXPECT_EQ(n, 11u);
  int64_t pos = -1;
  // 11 bytes are written, so 5 back from the end is position 6, and the read that asks for 16
  // bytes gets the 5 that are left.
  ASSERT_TRUE(SetFilePointerEx(f, -5, &pos, FILE_END));
  EXPECT_EQ(pos, 6);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(f, {reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)}, &n));
  EXPECT_EQ(std::string(buffer, n), "world");
  // At the end: success with nothing read.
  ASSERT_TRUE(ReadFile(f, {reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)}, &n));
  EXPECT_EQ(n, 0u);

  EXPECT_FALSE(SetFilePointerEx(f, -1, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_FALSE(SetFilePointerEx(f, 0, nullptr, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Cut at 5, then extend to 8 with zeros.
  ASSERT_TRUE(SetFilePointerEx(f, 5, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(f));
  // Moving past the end does not change the size; SetEndOfFile does. From 5, forward by 3 gives 8,
  // and bytes 5 to 7 must be zero, not the text that stood there before the cut.
  ASSERT_TRUE(SetFilePointerEx(f, 3, &pos, FILE_CURRENT));
  ASSERT_TRUE(SetEndOfFile(f));
  int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size, 8);
  EXPECT_TRUE(FlushFileBuffers(f));
  // The length is passed because the literal contains zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(Bytes(u"C:\\work\\rw.bin"), std::string("hello\0\0\0", 8));

  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(f, {reinterpret_cast<uint8_t*>(buffer), 1}, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, AccessRightsLimitTheCalls) {
  Put(u"C:\\work\\a.log", "start;");
  {
    // Sharing is open to all here, so a refusal can only come from the access the handle was
    // opened with.
    File reader = CreateFile(u"a.log", GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(reader.valid());
    uint32_t n = 0;
    EXPECT_FALSE(WriteFile(reader, AsBytes("x"), &n));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  {
    File writer = CreateFile(u"a.log", GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(writer.valid());
    uint8_t b;
    uint32_t n = 0;
    EXPECT_FALSE(ReadFile(writer, {&b, 1}, &n));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  {
    // Append-only handles write at the end wherever their pointer is.
    File appender = CreateFile(u"a.log", FILE_APPEND_DATA, kShareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(appender.valid());
    // The pointer is put at 0 on purpose; the 4 bytes still go behind the 6 that are there, and
    // the pointer ends at 10.
    ASSERT_TRUE(SetFilePointerEx(appender, 0, nullptr, FILE_BEGIN));
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(appender, AsBytes("more"), &n));
    int64_t pos = 0;
    ASSERT_TRUE(SetFilePointerEx(appender, 0, &pos, FILE_CURRENT));
    EXPECT_EQ(pos, 10);
  }
  EXPECT_EQ(Bytes(u"C:\\work\\a.log"), "start;more");
}

TEST_F(FilesTest, ShareModeMatrix) {
  constexpr uint32_t R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
  constexpr uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool allowed;
  };
  // Both sides are checked: the first handle must share what the second asks for, and the second
  // must share what the first already holds. In the fourth case the first has W and the second
  // shares only SR, so it is refused although the first would allow it.
  const Case cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // the first denies writing
      {R, SR | SW, W, SR | SW, true},
      {W, SR | SW, R, SR, false},  // the second denies what the first has
      {W, 0, R, SR | SW | SD, false},
      {R | W, SR | SW, R | W, SR | SW, true},
      {R, SR | SW | SD, R | W, SR, true},  // denying writing: nobody writes yet
      {R, SR | SW | SD, R, SR | SW | SD, true},
      {D, SR | SW | SD, R, SR | SW, false},  // the second denies deleting
      {R, SR | SW, D, SR | SW | SD, false},  // the first denies deleting
      {R, SR | SW | SD, D, SR | SW | SD, true},
      {GENERIC_ALL, SR, W, SR | SW | SD, false},
      // Opens for attributes only take no part in sharing.
      {FILE_READ_ATTRIBUTES, 0, W, 0, true},
      {W, 0, FILE_READ_ATTRIBUTES, 0, true},
      {0, 0, R | W, 0, true},
  };
  Put(u"C:\\work\\shared.bin", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "first " << c.access1 << "/" << c.share1
                                    << " second " << c.access2 << "/" << c.share2);
    File first = CreateFile(u"shared.bin", c.access1, c.share1, OPEN_EXISTING, 0);
    ASSERT_TRUE(first.valid()) << GetLastError();
    File second = CreateFile(u"shared.bin", c.access2, c.share2, OPEN_EXISTING, 0);
    EXPECT_EQ(second.valid(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      // A refused open leaves nothing behind: once the first is closed it goes.
      first.Close();
      File retry = CreateFile(u"shared.bin", c.access2, c.share2, OPEN_EXISTING, 0);
      EXPECT_TRUE(retry.valid());
    }
  }
  // A refused CREATE_ALWAYS keeps the content.
  File holder = CreateFile(u"shared.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  // Sharing has to be checked before the file is cut to zero; the other order would lose the data
  // although the call fails.
  File truncating = CreateFile(u"shared.bin", GENERIC_WRITE, kShareAll, CREATE_ALWAYS, 0);
  EXPECT_FALSE(truncating.valid());
  EXPECT_EQ(Bytes(u"C:\\work\\shared.bin"), "data");
}

TEST_F(FilesTest, DeleteAndRenameNeedDeleteSharing) {
  for (uint32_t share : {FILE_SHARE_READ | FILE_SHARE_WRITE, kShareAll}) {
    SCOPED_TRACE(share);
    Put(u"C:\\work\\open.bin", "x");
    File f = CreateFile(u"open.bin", GENERIC_READ, share, OPEN_EXISTING, 0);
    ASSERT_TRUE(f.valid());
    // Rename and delete both count as delete access, so the same share bit governs them; it also
    // protects a file that a rename would replace.
    const bool may = (share & FILE_SHARE_DELETE) != 0;
    EXPECT_EQ(MoveFile(u"open.bin", u"moved.bin"), may);
    if (!may) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      Put(u"C:\\work\\other.bin", "y");
      EXPECT_FALSE(MoveFileEx(u"other.bin", u"open.bin", MOVEFILE_REPLACE_EXISTING));
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      EXPECT_FALSE(DeleteFile(u"open.bin"));
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
      EXPECT_TRUE(Exists(u"C:\\work\\open.bin"));
    } else {
      EXPECT_TRUE(DeleteFile(u"moved.bin"));
    }
  }
}

TEST_F(FilesTest, UnbufferedTransfersMustBeAligned) {
  std::string content(1000, 'a');
  // Letters in a cycle of 26, so a read from a wrong sector gives different text: 512 is not a
  // multiple of 26.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  Put(u"C:\\work\\raw.bin", content);
  // A plain buffer might not meet the alignment rule under test, hence aligned_alloc; its memory
  // goes back through free, which the unique_ptr calls.
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(kSectorSize, 4 * kSectorSize));
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(memory, &std::free);

  struct Case {
    int64_t offset;
    size_t length;
    size_t buffer_shift;
    bool ok;
    uint32_t transferred;  // reading the 1000-byte file
  };
  // Offset, length and buffer address must each fit the sector size. A request may still reach
  // past the end: 1024 bytes at 512 of a 1000-byte file give 1000 - 512 = 488.
  const Case cases[] = {
      {0, 512, 0, true, 512},  {512, 1024, 0, true, 488},  // short at the end of the file
      {1024, 512, 0, true, 0},                             // at the end
      {0, 0, 0, true, 0},      {100, 512, 0, false, 0},    // offset
      {0, 500, 0, false, 0},                               // length
      {0, 512, 8, false, 0},                               // buffer address
  };
  File f = CreateFile(u"raw.bin", kReadWrite, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
  ASSERT_TRUE(f.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "read " << c.offset << "+" << c.length << " shift " << c.buffer_shift);
    // Cleared so that bytes of an earlier read can't pass for this one's.
    std::fill(memory, memory + 4 * kSectorSize, uint8_t{0});
    // Positioning anywhere is allowed; the transfer checks.
    ASSERT_TRUE(SetFilePointerEx(f, c.offset, nullptr, FILE_BEGIN));
    uint32_t n = 99;
    EXPECT_EQ(ReadFile(f, {memory + c.buffer_shift, c.length}, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.transferred);
      // The offset is limited to the size, since substr throws when it starts behind the end, as
      // it would for 1024.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), n),
                content.substr(std::min<size_t>(content.size(), c.offset), n));
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  // The same cases for writing, after the reads because the writes change and lengthen the file. A
  // write past the end extends it, so the full length is transferred where a read came short, and
  // the transferred column is not used.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "write " << c.offset << "+" << c.length << " shift " << c.buffer_shift);
    ASSERT_TRUE(SetFilePointerEx(f, c.offset, nullptr, FILE_BEGIN));
    uint32_t n = 99;
    EXPECT_EQ(WriteFile(f, {memory + c.buffer_shift, c.length}, &n), c.ok);
    // A refused write must also set the count, which starts at 99, to 0.
    EXPECT_EQ(n, c.ok ? c.length : 0u);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
}

// A create of a new name is refused when the folder holds the name in
// another case (a file, or a folder).
TEST_F(FilesTest, ACreateOfANewNameSeesEveryCaseOfIt) {
  Put(u"C:\\work\\Other.TXT", "x");
  fs::create_directories(Linux(u"C:\\work\\Sub"));
  struct Case {
    const char16_t* name;
    uint32_t error;
  };
  // The order of the cases matters: new.txt is made by the fourth and is then what NEW.txt runs
  // into. A folder of the name gives ERROR_ACCESS_DENIED, a file ERROR_FILE_EXISTS.
  const Case cases[] = {
      {u"other.txt", ERROR_FILE_EXISTS}, {u"OTHER.TXT", ERROR_FILE_EXISTS},
      {u"SUB", ERROR_ACCESS_DENIED},     {u"new.txt", 0},
      {u"NEW.txt", ERROR_FILE_EXISTS},   {u"missing\\new.txt", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    File f = CreateFile(c.name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(f.valid(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(Bytes(u"C:\\work\\Other.TXT"), "x");
}

// A gathered write and a scattered read move their pieces side by side as
// one transfer; the alignment rule holds for each piece, and a fault on a
// piece leaves the pieces before it done and counted.
TEST_F(FilesTest, GatheredAndScatteredPiecesAreOneTransfer) {
  Put(u"C:\\work\\block.bin", std::string(4096, '.'));
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(kSectorSize, 4 * kSectorSize));
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(memory, &std::free);
  // Each 512-byte block gets its own letter: a for the bitmap, b and c for the two halves of the
  // data, so a piece written to the wrong place shows.
  for (int i = 0; i < 4 * 512; ++i) memory[i] = static_cast<uint8_t>('a' + i / 512);
  const std::span<const uint8_t> bitmap(memory, 512);
  const std::span<const uint8_t> data(memory + 512, 1024);
  File f = CreateFile(u"block.bin", kReadWrite, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
  ASSERT_TRUE(f.valid());

  struct Case {
    const char* name;
    int64_t at;
    std::vector<std::span<const uint8_t>> pieces;
    int fault_skip;  // the piece the fault hook fails, -1 none
    bool ok;
    uint32_t written;
    uint32_t error;
  };
  // The fault hook counts pieces. In the fourth case it lets one piece through and fails the next,
  // so 512 bytes are written and counted. A misaligned piece, by contrast, stops the transfer
  // before the good piece ahead of it is written.
  const Case cases[] = {
      {"two pieces", 512, {bitmap, data}, -1, true, 1536, 0},
      {"misaligned piece", 0, {bitmap, data.first(500)}, -1, false, 0, ERROR_INVALID_PARAMETER},
      {"misaligned position", 100, {bitmap}, -1, false, 0, ERROR_INVALID_PARAMETER},
      {"second piece faulted", 2048, {bitmap, data}, 1, false, 512, ERROR_DISK_FULL},
      {"first piece faulted", 3072, {bitmap, data}, 0, false, 0, ERROR_DISK_FULL},
  };
  std::string expected(4096, '.');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFilePointerEx(f, c.at, nullptr, FILE_BEGIN));
    if (c.fault_skip >= 0)
      ArmFault(FaultCall::kWriteFile, u"*block.bin", ERROR_DISK_FULL, 1, c.fault_skip);
    uint32_t n = 99;
    EXPECT_EQ(WriteFileGather(f, c.pieces, &n), c.ok);
    // Disarmed here so that a fault that did not fire can't reach the next case. The last error is
    // read after this call, so disarming must not change it.
    DisarmFaults();
    EXPECT_EQ(n, c.written);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    int64_t position = 0;
    ASSERT_TRUE(SetFilePointerEx(f, 0, &position, FILE_CURRENT));
    // The position moves by what was written and no more: 2048 + 512 = 2560 when the second piece
    // fails.
    EXPECT_EQ(position, c.at + c.written);
    // Builds the content the file should have by laying the pieces side by side until the written
    // count is used up; pieces beyond it take 0 bytes. The cases act on one file, so expected is
    // carried from case to case.
    size_t at = static_cast<size_t>(c.at), left = c.written;
    for (std::span<const uint8_t> piece : c.pieces) {
      const size_t n = std::min(left, piece.size());
      expected.replace(at, n, reinterpret_cast<const char*>(piece.data()), n);
      at += n;
      left -= n;
    }
  }
  EXPECT_EQ(Bytes(u"C:\\work\\block.bin"), expected);

  // Read back: whole pieces, a short last piece at the end of the file, a
  // fault on the second piece.
  uint8_t* in = memory;
  const std::span<uint8_t> head(in, 512), tail(in + 512, 1024);
  const std::span<uint8_t> pieces[] = {head, tail};
  uint32_t n = 0;
  ASSERT_TRUE(SetFilePointerEx(f, 512, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFileScatter(f, pieces, &n));
  EXPECT_EQ(n, 1536u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 1536), expected.substr(512, 1536));
  ASSERT_TRUE(SetFilePointerEx(f, 3072, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFileScatter(f, pieces, &n));
  // 4096 - 3072 = 1024 bytes are left: 512 fill the first piece and 512 go into half of the
  // second.
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 1024), expected.substr(3072));
  ASSERT_TRUE(SetFilePointerEx(f, 0, nullptr, FILE_BEGIN));
  {
    // One fault after one skipped piece; the count of 512 and the error must remain readable after
    // the block has disarmed it.
    ScopedFault fault(FaultCall::kReadFile, u"*block.bin", ERROR_READ_FAULT, 1, 1);
    EXPECT_FALSE(ReadFileScatter(f, pieces, &n));
  }
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
}

// The attribute bits as the prune workflow uses them, through every reader.
TEST_F(FilesTest, AttributesRoundTrip) {
  struct Case {
    uint32_t set;
    uint32_t get;
  };
  // FILE_ATTRIBUTE_NORMAL means that no other bit is set: it is reported for a stored 0 and
  // dropped beside another bit. The directory bit comes from what the object is and can't be set
  // on a file.
  const Case cases[] = {
      {FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM},  // settled
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},  // pending
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN,
       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN},  // marked for deletion
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},   // parent missing
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_COMPRESSED,
       FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_COMPRESSED},
      {FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM},
      {0, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL},  // not settable
  };
  Put(u"C:\\work\\C.qvn", "image");
  EXPECT_EQ(GetFileAttributes(u"C.qvn"), FILE_ATTRIBUTE_NORMAL);  // nothing stored
  // One file goes through all the cases, so each set must replace the bits before it and not add
  // to them.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.set);
    ASSERT_TRUE(SetFileAttributes(u"C.qvn", c.set));
    EXPECT_EQ(GetFileAttributes(u"C.qvn"), c.get);
    FindData data;
    FindHandle h = FindFirstFile(u"C:\\work\\*.qvn", &data);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(data.attributes, c.get);
  }
  SetFileAttributes(u"C.qvn", FILE_ATTRIBUTE_NORMAL);

  // Folders add the directory bit.
  ASSERT_TRUE(CreateDirectory(u"sub"));
  EXPECT_EQ(GetFileAttributes(u"sub"), FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(SetFileAttributes(u"sub", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributes(u"sub"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);

  // New files get the attributes they are created with.
  File made = CreateFile(u"D.qvn.new", GENERIC_WRITE, 0, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(made.valid());
  // Flags and attributes came in one argument; only the attribute may be stored, not the
  // unbuffered flag.
  EXPECT_EQ(GetFileAttributes(u"D.qvn.new"), FILE_ATTRIBUTE_SYSTEM);

  EXPECT_EQ(GetFileAttributes(u"absent.qvn"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes(u"absent\\x.qvn"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributes(u"absent.qvn", FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// An independent reader of the stored form: 4 bytes, little-endian.
TEST_F(FilesTest, AttributesLiveInTheExtendedAttribute) {
  Put(u"C:\\work\\x.qvn", "x");
  ASSERT_TRUE(SetFileAttributes(u"x.qvn", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  // Reads the stored value with a separate tool, so a mistake that the setter and the getter share
  // would show.
  const std::string command = "getfattr --absolute-names --only-values -n user.qvn.attrib '" +
                              Linux(u"x.qvn") + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Larger than the 4 bytes expected, so a stored value that is too long is noticed.
  char bytes[8];
  const size_t n = std::fread(bytes, 1, sizeof(bytes), pipe);
  ::pclose(pipe);
  ASSERT_EQ(n, 4u) << "getfattr missing?";
  // 0x06 is the system bit 0x04 and the hidden bit 0x02, lowest byte first.
  EXPECT_EQ(std::string(bytes, 4), std::string("\x06\0\0\0", 4));
}

TEST_F(FilesTest, ReadOnlyHiddenAndSystemFilesResistOverwriting) {
  Put(u"C:\\work\\ro.bin", "keep");
  ASSERT_TRUE(SetFileAttributes(u"ro.bin", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(CreateFile(u"ro.bin", GENERIC_WRITE, 0, OPEN_EXISTING, 0).valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CreateFile(u"ro.bin", GENERIC_READ, 0, OPEN_EXISTING, 0).valid());
  EXPECT_FALSE(DeleteFile(u"ro.bin"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Bytes(u"C:\\work\\ro.bin"), "keep");

  // CREATE_ALWAYS over a hidden or system file must name those bits again.
  Put(u"C:\\work\\sys.qvn", "old");
  ASSERT_TRUE(SetFileAttributes(u"sys.qvn", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
  // Only the system bit is named; the missing hidden bit is enough for the refusal.
  EXPECT_FALSE(
      CreateFile(u"sys.qvn", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_SYSTEM).valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  File over = CreateFile(u"sys.qvn", GENERIC_WRITE, 0, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(over.valid());
  // The open succeeds and still reports that a file was there. The file is emptied and its
  // attributes are replaced by the new ones, with archive added.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileAttributes(u"sys.qvn"),
            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Bytes(u"C:\\work\\sys.qvn"), "");
}

// Runs the rename cases once as they are and once with the no-replace rename set as refused, so
// that both ways have to meet the same expectations.
class MoveTest : public FilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    internal::SetRenameNoReplaceRefusedForTest(GetParam());
  }
  // The switch lies outside the fixture, so it is reset here for the tests that follow.
  void TearDown() override { internal::SetRenameNoReplaceRefusedForTest(false); }
};

TEST_P(MoveTest, RenamesNeverReplaceUnlessAsked) {
  struct Case {
    const char* name;
    std::vector<std::u16string> files;  // made first ("x\\" a folder)
    std::u16string from, to;
    uint32_t flags;
    bool ok;
    uint32_t error;
    std::vector<std::u16string> present;  // afterwards
    std::vector<std::u16string> absent;
  };
  // Names match without regard to case, so b blocks a rename to B; but a rename of a to A meets
  // only itself and must go through. The replace flag works for a file in the way, not for a
  // folder, and even an empty folder blocks a plain rename.
  const Case cases[] = {
      {"plain", {u"a"}, u"a", u"b", 0, true, 0, {u"b"}, {u"a"}},
      {"target exists", {u"a", u"b"}, u"a", u"b", 0, false, ERROR_ALREADY_EXISTS, {u"a", u"b"}, {}},
      {"target exists in another case",
       {u"a", u"b"},
       u"a",
       u"B",
       0,
       false,
       ERROR_ALREADY_EXISTS,
       {u"a", u"b"},
       {}},
      {"replace", {u"a", u"b"}, u"a", u"b", MOVEFILE_REPLACE_EXISTING, true, 0, {u"b"}, {u"a"}},
      {"replace a folder",
       {u"a", u"d\\"},
       u"a",
       u"d",
       MOVEFILE_REPLACE_EXISTING,
       false,
       ERROR_ACCESS_DENIED,
       {u"a", u"d"},
       {}},
      {"folder", {u"d\\", u"d\\f"}, u"d", u"e", 0, true, 0, {u"e\\f"}, {u"d"}},
      {"folder onto an empty folder",
       {u"d\\", u"e\\"},
       u"d",
       u"e",
       0,
       false,
       ERROR_ALREADY_EXISTS,
       {u"d", u"e"},
       {}},
      {"into a subfolder", {u"a", u"d\\"}, u"a", u"d\\a", 0, true, 0, {u"d\\a"}, {u"a"}},
      {"change of case", {u"a"}, u"a", u"A", 0, true, 0, {u"A"}, {u"a"}},
      {"missing source", {}, u"a", u"b", 0, false, ERROR_FILE_NOT_FOUND, {}, {u"b"}},
      {"missing target folder",
       {u"a"},
       u"a",
       u"none\\b",
       0,
       false,
       ERROR_PATH_NOT_FOUND,
       {u"a"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = Linux(u"C:\\work\\m");
    fs::remove_all(root);
    fs::create_directories(root);
    // The folder is made anew for each case, so it has to be entered again; the one from the case
    // before was deleted.
    ASSERT_TRUE(SetCurrentDirectory(u"C:\\work\\m"));
    for (const auto& f : c.files) {
      // A name ending in a backslash becomes a folder; the others become files that hold their own
      // path as content.
      std::string path = ToUtf8(f);
      for (char& ch : path) ch = ch == '\\' ? '/' : ch;
      if (path.back() == '/') {
        fs::create_directories(root + "/" + path);
      } else {
        WriteFileBytes(root + "/" + path, path);
      }
    }
    EXPECT_EQ(MoveFileEx(c.from, c.to, c.flags), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Exact names: a change of case must show in the listing.
    std::vector<std::string> listing;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      listing.push_back(fs::relative(e.path(), root).string());
    }
    auto listed = [&](std::u16string name) {
      std::string path = ToUtf8(name);
      for (char& ch : path) ch = ch == '\\' ? '/' : ch;
      return std::find(listing.begin(), listing.end(), path) != listing.end();
    };
    for (const auto& p : c.present) EXPECT_TRUE(listed(p)) << ToUtf8(p);
    for (const auto& p : c.absent) EXPECT_FALSE(listed(p)) << ToUtf8(p);
  }
  // The file that was replaced is gone, its content with it.
  Put(u"C:\\work\\m\\src", "new");
  Put(u"C:\\work\\m\\dst", "old");
  ASSERT_TRUE(MoveFileEx(u"src", u"dst", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Bytes(u"C:\\work\\m\\dst"), "new");
}

INSTANTIATE_TEST_SUITE_P(NativeAndLinkFallback, MoveTest, ::testing::Bool());

TEST_F(FilesTest, DeleteFileRules) {
  fs::create_directories(Linux(u"C:\\work\\dir"));
  Put(u"C:\\work\\dir\\kept", "k");
  EXPECT_FALSE(DeleteFile(u"dir"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFile(u"none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile(u"none\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Links go themselves; what they point at stays.
  fs::create_symlink(Linux(u"C:\\work\\dir\\kept"), Linux(u"C:\\work\\to-file"));
  fs::create_directory_symlink(Linux(u"C:\\work\\dir"), Linux(u"C:\\work\\to-dir"));
  // The target does not exist, so a delete that followed the link would find nothing.
  fs::create_symlink(Linux(u"C:\\work") + "/nowhere", Linux(u"C:\\work\\dangling"));
  for (const char16_t* link : {u"to-file", u"to-dir", u"dangling"}) {
    SCOPED_TRACE(ToUtf8(link));
    EXPECT_TRUE(DeleteFile(link));
    EXPECT_FALSE(Exists(std::u16string(u"C:\\work\\") + link));
  }
  EXPECT_EQ(Bytes(u"C:\\work\\dir\\kept"), "k");
}

TEST_F(FilesTest, CopyFileCopiesBytesAndAttributes) {
  Put(u"C:\\work\\src.qvn", "image bytes");
  ASSERT_TRUE(SetFileAttributes(u"src.qvn", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  // The last argument refuses an existing target; with false, as further down, the target is
  // replaced.
  ASSERT_TRUE(CopyFile(u"src.qvn", u"dst.qvn", true));
  EXPECT_EQ(Bytes(u"C:\\work\\dst.qvn"), "image bytes");
  EXPECT_EQ(GetFileAttributes(u"dst.qvn"), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  // The write time is carried over with the bytes, so a copy does not look newer than its source.
  EXPECT_EQ(fs::last_write_time(Linux(u"C:\\work\\dst.qvn")),
            fs::last_write_time(Linux(u"C:\\work\\src.qvn")));

  EXPECT_FALSE(CopyFile(u"src.qvn", u"dst.qvn", true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  Put(u"C:\\work\\src.qvn", "second");
  EXPECT_TRUE(CopyFile(u"src.qvn", u"dst.qvn", false));
  EXPECT_EQ(Bytes(u"C:\\work\\dst.qvn"), "second");

  EXPECT_FALSE(CopyFile(u"none.qvn", u"x.qvn", false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing source must be noticed before the target is created, or an empty file would remain.
  EXPECT_FALSE(Exists(u"C:\\work\\x.qvn"));
}

TEST_F(FilesTest, CreateAndRemoveDirectory) {
  EXPECT_TRUE(CreateDirectory(u"new"));
  EXPECT_FALSE(CreateDirectory(u"NEW"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectory(u"none\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  Put(u"C:\\work\\new\\f", "x");
  EXPECT_FALSE(RemoveDirectory(u"new"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectory(u"new\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(RemoveDirectory(u"none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DeleteFile(u"new\\f"));
  EXPECT_TRUE(RemoveDirectory(u"new"));
  EXPECT_FALSE(Exists(u"C:\\work\\new"));

  // A link to a folder goes, not the folder behind it.
  fs::create_directories(Linux(u"C:\\work\\target"));
  Put(u"C:\\work\\target\\f", "x");
  fs::create_directory_symlink(Linux(u"C:\\work\\target"), Linux(u"C:\\work\\link"));
  // The target holds a file, so treating the link as its folder would fail or lose that file.
  EXPECT_TRUE(RemoveDirectory(u"link"));
  EXPECT_FALSE(Exists(u"C:\\work\\link"));
  EXPECT_TRUE(Exists(u"C:\\work\\target\\f"));
}

TEST_F(FilesTest, AFolderInUseIsNotRemoved) {
  // This process's own current directory.
  ASSERT_TRUE(CreateDirectory(u"here"));
  ASSERT_TRUE(SetCurrentDirectory(u"here"));
  EXPECT_FALSE(RemoveDirectory(u"C:\\work\\here"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // ... and a folder above it.
  ASSERT_TRUE(CreateDirectory(u"C:\\work\\here\\deeper"));
  ASSERT_TRUE(SetCurrentDirectory(u"deeper"));
  EXPECT_FALSE(RemoveDirectory(u"C:\\work\\here"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // This process has to leave before the folders can go, and the inner one goes first since only
  // an empty folder can be removed.
  ASSERT_TRUE(SetCurrentDirectory(u"C:\\work"));
  EXPECT_TRUE(RemoveDirectory(u"C:\\work\\here\\deeper"));
  EXPECT_TRUE(RemoveDirectory(u"here"));

  // A file deleted while open still holds its folder, as on Windows.
  ASSERT_TRUE(CreateDirectory(u"busy"));
  {
    File f = CreateFile(u"busy\\f", kReadWrite, kShareAll, CREATE_NEW, 0);
    ASSERT_TRUE(f.valid());
    // Linux drops the name at once, which would leave the folder empty; the open handle still has
    // to keep the folder until the block ends and closes it.
    ASSERT_TRUE(DeleteFile(u"busy\\f"));
    EXPECT_FALSE(RemoveDirectory(u"busy"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_TRUE(RemoveDirectory(u"busy"));

  // A folder handle that denies deletion.
  ASSERT_TRUE(CreateDirectory(u"handle"));
  {
    File h = CreateFile(u"handle", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(h.valid());
    EXPECT_FALSE(RemoveDirectory(u"handle"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_TRUE(RemoveDirectory(u"handle"));
}

// A child started in a folder: it waits for the event "files-release".
TEST(FilesChild, DISABLED_WaitForRelease) {
  // Only useful as a child: the DISABLED_ prefix keeps it out of a normal run, and the parent asks
  // for it by filter. The exit codes tell the outcomes apart: 99 if an event can't be opened, 98
  // if no release comes within 60 seconds, 0 otherwise. _Exit ends the process without
  // GoogleTest's own result.
  Event ready = OpenEvent(u"files-ready");
  Event release = OpenEvent(u"files-release");
  if (!ready.valid() || !release.valid()) std::_Exit(99);
  SetEvent(ready);
  std::_Exit(WaitForSingleObject(release, 60000) == WAIT_OBJECT_0 ? 0 : 98);
}

TEST_F(FilesTest, AFolderThatIsAChildsCurrentDirectoryIsNotRemoved) {
  const auto programs = ToLinuxPath(GetProgramFolder());
  ASSERT_TRUE(programs.has_value());
  fs::create_directories(*programs);
  // The link is resolved first: a link to /proc/self/exe itself would lead each process that opens
  // it to its own program. The child is then this test program under another name.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/files_helper");
  // Both events are made before the child starts, since the child opens them by name and gives up
  // if one is missing. They are manual-reset and start unset.
  Event ready = CreateEvent(true, false, u"files-ready");
  Event release = CreateEvent(true, false, u"files-release");
  ASSERT_TRUE(CreateDirectory(u"childs"));
  Process child;
  {
    // The child takes its current directory from this process. Going back at the end of the block
    // leaves the child as the only one in the folder, so the refusal below can't come from this
    // process.
    ScopedCurrentDirectory keep;
    ASSERT_TRUE(SetCurrentDirectory(u"childs"));
    ASSERT_TRUE(
        CreateProcess(u"files_helper --gtest_also_run_disabled_tests "
                      u"--gtest_filter=FilesChild.DISABLED_WaitForRelease",
                      CREATE_NO_WINDOW, &child));
  }
  // Waiting for the child's signal makes sure that it runs in the folder before the removal is
  // tried.
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  EXPECT_FALSE(RemoveDirectory(u"childs"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  uint32_t code = 1;
  ASSERT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(RemoveDirectory(u"childs"));
}

TEST_F(FilesTest, OpenAndHeldFilesAreInUseWhileTheirHandlesLive) {
  Put(u"C:\\work\\f", "x");
  fs::create_symlink(Linux(u"C:\\work\\f"), Linux(u"C:\\work\\link"));
  EXPECT_FALSE(IsFileInUse(u"missing"));
  EXPECT_FALSE(IsFileInUse(u"link"));
  EXPECT_FALSE(IsFileInUse(u"f"));
  {
    // An open with no access does not mark the file as used; the reader does, and is found under
    // the name in another case.
    File attributes_only = CreateFile(u"f", 0, kShareAll, OPEN_EXISTING, 0);
    ASSERT_TRUE(attributes_only.valid());
    EXPECT_FALSE(IsFileInUse(u"f"));
    File reader = CreateFile(u"f", GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    EXPECT_TRUE(IsFileInUse(u"F"));
  }
  EXPECT_FALSE(IsFileInUse(u"f"));

  // A hold keeps the mark through renames and shares everything: others
  // still rename and delete the file.
  File hold = HoldFile(u"f");
  ASSERT_TRUE(hold.valid());
  uint8_t buffer[1];
  uint32_t n = 0;
  EXPECT_FALSE(ReadFile(hold, buffer, &n));
  EXPECT_TRUE(IsFileInUse(u"f"));
  // The mark belongs to the file and not to the name, so it moves from f to g.
  ASSERT_TRUE(MoveFile(u"f", u"g"));
  EXPECT_FALSE(IsFileInUse(u"f"));
  EXPECT_TRUE(IsFileInUse(u"g"));
  // This open shares nothing and still succeeds, so the hold takes no part in the sharing check.
  File writer = CreateFile(u"g", GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  EXPECT_TRUE(writer.valid());
  writer.Close();
  hold.Close();
  EXPECT_FALSE(IsFileInUse(u"g"));
  // Held again, to show that a delete goes through while the hold lives, and that a deleted name
  // can't be held anew.
  hold = HoldFile(u"g");
  EXPECT_TRUE(DeleteFile(u"g"));
  EXPECT_FALSE(HoldFile(u"g").valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A folder's names are flushed with it.
  EXPECT_TRUE(FlushFolder(u"C:\\work"));
  EXPECT_FALSE(FlushFolder(u"C:\\none"));
  ScopedFault fault(FaultCall::kFlushFile, u"C:\\work", ERROR_DISK_FULL);
  // The dot is resolved to the full path before the fault's pattern is compared, so it matches
  // C:\work.
  EXPECT_FALSE(FlushFolder(u"."));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// A child that renames "a" to "b" and "b" to "c" in its current directory,
// with the faults its environment arms.
TEST(FilesChild, DISABLED_RenameTwice) {
  // The second rename runs only if the first one worked. 97 stands for a rename that failed, as
  // opposed to a process that was killed.
  std::_Exit(MoveFile(u"a", u"b") && MoveFile(u"b", u"c") ? 0 : 97);
}

TEST_F(FilesTest, AKillFaultEndsTheProcessAtTheChosenCall) {
  const auto programs = ToLinuxPath(GetProgramFolder());
  ASSERT_TRUE(programs.has_value());
  fs::create_directories(*programs);
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/files_helper");
  // This process read its own (empty) faults when the fixture entered its
  // folder; only the child reads these.
  Put(u"C:\\work\\a", "a");
  ::setenv("QVN_FAULTS", "MoveFile:*\\b:kill:1", 1);
  Process child;
  // The result is kept and checked only after the variable is removed; an ASSERT here would leave
  // the test with the faults still set for later children.
  const bool started = CreateProcess(
      u"files_helper --gtest_also_run_disabled_tests "
      u"--gtest_filter=FilesChild.DISABLED_RenameTwice",
      CREATE_NO_WINDOW, &child);
  ::unsetenv("QVN_FAULTS");
  ASSERT_TRUE(started);
  ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(code, 128u + 9u);  // SIGKILL at the second rename, before it renamed
  // b without c shows how far the child came: a was renamed to b, and the second rename had not
  // taken place.
  EXPECT_TRUE(Exists(u"C:\\work\\b"));
  EXPECT_FALSE(Exists(u"C:\\work\\c"));
}

TEST_F(FilesTest, FindWithWildcards) {
  const std::string dir = Linux(u"C:\\work\\store");
  fs::create_directories(dir + "/Sub");
  Put(u"C:\\work\\store\\b.qvn", "bb");
  Put(u"C:\\work\\store\\A.qvn", "a");
  Put(u"C:\\work\\store\\c.txt", "ccc");
  Put(u"C:\\work\\store\\c.qvn.new", "");
  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> names;  // in order; empty: nothing found
    uint32_t error;
  };
  // Results are sorted without regard to case, with the two dot entries first. *.* also matches
  // Sub, which has no dot, and *.QVN does not match c.qvn.new, as the pattern has to cover the
  // whole name.
  const Case cases[] = {
      {u"C:\\work\\store\\*", {u".", u"..", u"A.qvn", u"b.qvn", u"c.qvn.new", u"c.txt", u"Sub"}, 0},
      {u"C:\\work\\store\\*.*",
       {u".", u"..", u"A.qvn", u"b.qvn", u"c.qvn.new", u"c.txt", u"Sub"},
       0},
      {u"C:\\work\\store\\*.QVN", {u"A.qvn", u"b.qvn"}, 0},
      {u"store\\?.txt", {u"c.txt"}, 0},
      {u"store/b*", {u"b.qvn"}, 0},
      {u"C:\\work\\store\\a.qvn", {u"A.qvn"}, 0},  // no wildcard: that one name
      {u"C:\\work\\store\\sub", {u"Sub"}, 0},
      {u"C:\\work\\store\\*.none", {}, ERROR_FILE_NOT_FOUND},
      {u"C:\\work\\nothere\\*", {}, ERROR_PATH_NOT_FOUND},
      {u"C:\\work\\store\\", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.pattern));
    FindData data;
    FindHandle h = FindFirstFile(c.pattern, &data);
    if (c.names.empty()) {
      EXPECT_FALSE(h.valid());
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(h.valid());
    std::vector<std::u16string> names{data.name};
    while (FindNextFile(h, &data)) names.push_back(data.name);
    // The loop ends on any failure, so the error must say that the list was simply exhausted.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(FilesTest, FindReportsSizeTimesAndAttributes) {
  Put(u"C:\\work\\f.qvn", std::string(1234, 'x'));
  ASSERT_TRUE(SetFileAttributes(u"f.qvn", FILE_ATTRIBUTE_SYSTEM));
  // The time is set by a separate tool to a whole second, so the expected value can be computed
  // exactly.
  const std::string touch = "touch -m -d @1700000000 '" + Linux(u"f.qvn") + "'";
  ASSERT_EQ(std::system(touch.c_str()), 0);
  ASSERT_TRUE(CreateDirectory(u"d"));
  FindData data;
  FindHandle h = FindFirstFile(u"f.qvn", &data);
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(data.name, u"f.qvn");
  EXPECT_EQ(data.size, 1234u);
  EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(data.last_write_time, UnixToFileTime(1700000000));
  EXPECT_NE(data.creation_time, 0u);
  EXPECT_NE(data.last_access_time, 0u);

  h = FindFirstFile(u"d", &data);
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data.size, 0u);

  // A drive root lists no "." and "..".
  h = FindFirstFile(u"C:\\*", &data);
  ASSERT_TRUE(h.valid());
  EXPECT_EQ(data.name, u"work");
  EXPECT_FALSE(FindNextFile(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindHandle empty;
  EXPECT_FALSE(FindNextFile(empty, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, FaultsFailOneCallWithTheArmedError) {
  Put(u"C:\\work\\victim.bin", std::string(16, 'v'));
  Put(u"C:\\work\\other.bin", "o");
  // Opened before a fault is armed, so the cases that use this handle meet the fault only in their
  // own call.
  File open = CreateFile(u"victim.bin", kReadWrite, kShareAll, OPEN_EXISTING, 0);
  ASSERT_TRUE(open.valid());
  uint8_t buffer[4];
  uint32_t n = 0;
  FindData data;
  struct Case {
    FaultCall call;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {FaultCall::kCreateFile,
       [] { return CreateFile(u"victim.bin", GENERIC_READ, kShareAll, OPEN_EXISTING, 0).valid(); }},
      {FaultCall::kReadFile, [&] { return ReadFile(open, buffer, &n); }},
      {FaultCall::kWriteFile, [&] { return WriteFile(open, AsBytes("w"), &n); }},
      {FaultCall::kSetFilePointer, [&] { return SetFilePointerEx(open, 0, nullptr, FILE_BEGIN); }},
      {FaultCall::kSetEndOfFile, [&] { return SetEndOfFile(open); }},
      {FaultCall::kFlushFile, [&] { return FlushFileBuffers(open); }},
      {FaultCall::kSetFileAttributes, [] { return SetFileAttributes(u"victim.bin", 0); }},
      {FaultCall::kFindFirstFile, [&] { return FindFirstFile(u"victim*", &data).valid(); }},
      {FaultCall::kCopyFile, [] { return CopyFile(u"victim.bin", u"victim.copy", false); }},
      {FaultCall::kMoveFile, [] { return MoveFile(u"victim.copy", u"victim.moved"); }},
      {FaultCall::kDeleteFile, [] { return DeleteFile(u"victim.moved"); }},
      {FaultCall::kCreateDirectory, [] { return CreateDirectory(u"victim.new"); }},
      {FaultCall::kRemoveDirectory, [] { return RemoveDirectory(u"victim.new"); }},
  };
  // What each call needs in place before it runs.
  auto prepare = [&](FaultCall call) {
    // Earlier calls may have left these names behind; without the removal, CreateDirectory, for
    // one, would fail for a reason other than the fault.
    fs::remove(Linux(u"C:\\work\\victim.copy"));
    fs::remove(Linux(u"C:\\work\\victim.moved"));
    fs::remove(Linux(u"C:\\work\\victim.new"));
    if (call == FaultCall::kMoveFile) Put(u"C:\\work\\victim.copy", "c");
    if (call == FaultCall::kDeleteFile) Put(u"C:\\work\\victim.moved", "m");
    if (call == FaultCall::kRemoveDirectory) fs::create_directories(Linux(u"C:\\work\\victim.new"));
  };
  for (const Case& c : cases) {
    // Each call runs three times: it works with a fault armed for another path, fails with one for
    // its own path, and works again without a new prepare. The last step also shows that the
    // failed call left its input in place: for a move, the source is still there.
    SCOPED_TRACE(std::string(FaultCallName(c.call)));
    {
      // Another path does not trip it.
      prepare(c.call);
      ScopedFault fault(c.call, u"*\\other*", ERROR_DISK_FULL);
      EXPECT_TRUE(c.run());
    }
    prepare(c.call);
    ScopedFault fault(c.call, u"C:\\work\\victim*", ERROR_DISK_FULL);
    EXPECT_FALSE(c.run());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(c.run());  // once only
  }
}

TEST_F(FilesTest, EveryDescriptorIsCloseOnExec) {
  Put(u"C:\\work\\f", "x");
  File file = CreateFile(u"f", GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  File folder =
      CreateFile(u"C:\\work", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  File raw = CreateFile(u"f", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
  // A descriptor without the flag would stay open in a program started from here, and its file
  // with it, after this process has closed its own.
  for (File* f : {&file, &folder, &raw}) {
    ASSERT_TRUE(f->valid());
    for (int fd : {f->state()->fd, f->state()->lock_fd}) {
      if (fd < 0) continue;
      std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
      std::string key, flags;
      // The loop body is empty: words are skipped up to the label, and the next word is its value.
      while (info >> key && key != "flags:") {
      }
      info >> flags;
      // The flags are printed in octal; 02000000 is the close-on-exec bit on Linux.
      EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << fd;
    }
  }
}

}  // namespace
}  // namespace platform
