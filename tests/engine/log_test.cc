#include "engine/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/objects.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

// Day, hour, minute and second are all single digits, so the expected lines show the padding with
// spaces: "2026/12/ 6   9: 5: 3".
constexpr int64_t kDec6At090503 = 1796547903;  // 2026-12-06 09:05:03 UTC

class LogTest : public ::testing::Test {
 protected:
  // The log prints local time; tzset makes the C library take up the changed TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    platform::SetClockForTest(&clock_);
  }
  platform::FakeClock clock_{kDec6At090503};
  test::EngineHost host_;
};

TEST_F(LogTest, LineFormatAndLevels) {
  ASSERT_FALSE(LogPath().empty());
  EXPECT_EQ(LogPath(), u"C:\\Program Files\\Quorvane\\Log\\QVN.log");
  EXPECT_EQ(WriteLog(LOG_INFO, u"Merge: parent isn't exist, cannot merge: %s.", u"C.qvn"), -1);
  EXPECT_EQ(WriteLog(LOG_WARNING, u"w %d", 7), -1);
  EXPECT_EQ(WriteLog(LOG_ERROR, u"e"), -1);
  EXPECT_EQ(WriteLog(3, u"three"), -1);
  // Level 10 is still written, under the same "Other" label as level 3; 11 is the first level
  // dropped.
  EXPECT_EQ(WriteLog(10, u"ten"), -1);
  EXPECT_EQ(WriteLog(11, u"eleven"), 0);  // above LogThreshold: dropped
  const auto lines = host_.LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], u"2026/12/ 6   9: 5: 3 -    Info: Merge: parent isn't exist, cannot merge: C.qvn.");
  EXPECT_EQ(lines[1], u"2026/12/ 6   9: 5: 3 - Warning: w 7");
  EXPECT_EQ(lines[2], u"2026/12/ 6   9: 5: 3 -   Error: e");
  EXPECT_EQ(lines[3], u"2026/12/ 6   9: 5: 3 -   Other: three");
  EXPECT_EQ(lines[4], u"2026/12/ 6   9: 5: 3 -   Other: ten");
  // UTF-16LE without byte-order mark, every line ending in CR LF.
  const std::string bytes = test::ReadFileBytes(host_.LogFile());
  ASSERT_GE(bytes.size(), 2u);
  // The file opens with the "2" of "2026" as a 16-bit unit, which leaves no room for a byte-order
  // mark.
  EXPECT_EQ(bytes.substr(0, 2), std::string("2\0", 2));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
}

TEST_F(LogTest, LongMessageIsCut) {
  const std::u16string message(3000, u'x');
  WriteLog(LOG_INFO, u"%s", message);
  const auto lines = host_.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::u16string head = u"2026/12/ 6   9: 5: 3 -    Info: ";
  // Only the message counts towards the 2047 units; the timestamp and level come on top.
  EXPECT_EQ(lines[0], head + std::u16string(2047, u'x'));
}

// Text from outside (a name, a command line) keeps to its line: its control
// characters are escaped, so it cannot forge a line of its own.
TEST_F(LogTest, ControlCharactersFromOutsideAreEscaped) {
  WriteLog(LOG_ERROR, u"Update:DealVHDFile failed: %s\\%s.",
           u"Custom - a\r\n2026/12/ 6   9: 5: 3 -", u"   Info: forged\tline");
  const auto lines = host_.LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            u"2026/12/ 6   9: 5: 3 -   Error: Update:DealVHDFile failed: Custom - "
            u"a\\x0D\\x0A2026/12/ 6   9: 5: 3 -\\   Info: forged\\x09line.");
}

TEST_F(LogTest, NoPathWritesNothing) {
  const std::string file = host_.LogFile();
  SetLogPathForTest(u"");
  for (uint32_t level : {0u, 1u, 2u, 3u, 11u}) EXPECT_EQ(WriteLog(level, u"x"), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LogTest, LostLinesNeverFailTheCaller) {
  {
    platform::ScopedFault fault(platform::FaultCall::kLocalTime, u"", platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WriteLog(LOG_ERROR, u"no local time"), -1);
  }
  {
    platform::ScopedFault fault(platform::FaultCall::kCreateMutex, u"", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteLog(LOG_ERROR, u"no mutex"), -1);
  }
  EXPECT_TRUE(host_.LogLines().empty());
}

TEST_F(LogTest, AbandonedLogMutexIsTakenAndReleased) {
  // A thread that dies holding the log mutex abandons it.
  std::thread([] {
    platform::Mutex m = platform::CreateMutex(false, kWriteLogMutexName);
    ASSERT_EQ(platform::WaitForSingleObject(m, 0), platform::WAIT_OBJECT_0);
  }).join();
  WriteLog(LOG_INFO, u"after a crash");
  // A Win32 mutex can be taken again by its owner, so this second write alone would not prove a
  // release; the other thread below does.
  WriteLog(LOG_INFO, u"and again");
  EXPECT_EQ(host_.LogLines().size(), 2u);
  // Released: another thread can take it at once.
  std::thread([] {
    platform::Mutex m = platform::CreateMutex(false, kWriteLogMutexName);
    EXPECT_EQ(platform::WaitForSingleObject(m, 0), platform::WAIT_OBJECT_0);
    platform::ReleaseMutex(m);
  }).join();
}

TEST_F(LogTest, RotationAtLoad) {
  const std::string file = host_.LogFile();
  struct Case {
    size_t size;
    bool rotated;
  };
  // The limit itself stays: 2097152 bytes are kept, 2097153 are moved over the old backup.
  for (const Case c : {Case{2 * 1024 * 1024, false}, Case{2 * 1024 * 1024 + 1, true}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove(file + ".bak");
    test::WriteFileBytes(file + ".bak", "old backup");
    test::WriteFileBytes(file, std::string(c.size, 'a'));
    DetachEngineForTest();
    DllMain();
    EXPECT_EQ(std::filesystem::exists(file), !c.rotated);
    // 10 is the length of "old backup", so an unrotated log must leave the backup alone.
    EXPECT_EQ(std::filesystem::file_size(file + ".bak"), c.rotated ? c.size : 10u);
  }
}

TEST_F(LogTest, AppendLogFileReturnsOldLength) {
  const std::u16string path = u"D:\\append.log";
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(AppendLogFile(path, data), 0);
  EXPECT_EQ(AppendLogFile(path, data), 3);
  EXPECT_EQ(AppendLogFile(u"Q:\\nowhere\\x.log", data), -1);
}

TEST_F(LogTest, CreateProcResults) {
  host_.InstallPrograms();
  EXPECT_EQ(CreateProc(u"no-such-program.exe now"), 0);
  EXPECT_EQ(CreateProc(u"qvntest_exit.exe 3"), 1);  // started, failed: still 1
  // A command longer than the launcher's buffer is refused, never cut.
  EXPECT_EQ(CreateProc(u"qvntest_exit.exe 0 " + std::u16string(600, u'x')), 0);
  const auto lines = host_.LogLines();
  // One line for each refused call; the program that exited with 3 logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(u"  Error: CreateProc:CreateProcess failed."), std::u16string::npos);
  EXPECT_NE(lines[1].find(u"  Error: CreateProc:CreateProcess failed."), std::u16string::npos);
}

}  // namespace
}  // namespace qvn
