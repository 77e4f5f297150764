// The engine frame across real processes: one shared record for all, its
// reset after the last process, the one-run mutex, whole log lines from
// concurrent writers, the exit event.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/exports.h"
#include "engine/shared_state.h"
#include "platform/objects.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

const std::string kEngineProgram = std::string(QVN_BUILD_BIN_DIR) + "/qvntest_engine";

// Runs the engine program with |args| and returns what it printed.
std::string RunEngine(const std::string& args) {
  std::string out;
  FILE* p = ::popen((kEngineProgram + " " + args).c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A child that keeps running while the test works.
class Child {
 public:
  explicit Child(const std::string& args) : pipe_(::popen((kEngineProgram + " " + args).c_str(), "r")) {}
  ~Child() {
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  std::string Line() {
    char buf[256];
    if (pipe_ == nullptr || std::fgets(buf, sizeof buf, pipe_) == nullptr) return {};
    return buf;
  }

 private:
  FILE* pipe_;
};

class EngineProcessesTest : public ::testing::Test {
 protected:
  test::EngineHost host_;
};

TEST_F(EngineProcessesTest, OneSharedStateForAll) {
  SetBackupStatus(BACKUP_IDLE);
  EXPECT_EQ(RunEngine("status-get"), "1\n");
  RunEngine("status-set 5");
  EXPECT_EQ(GetBackupStatus(), BACKUP_WRITING);
  EXPECT_EQ(RunEngine("backup-now nightly"), "0\n");
  EXPECT_EQ(RunEngine("backup-now again"), "-2\n");
  char16_t name[254];
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name), u"nightly");
  EXPECT_EQ(RunEngine("name-get"), "1 nightly\n");
}

TEST_F(EngineProcessesTest, RecordStartsAgainAfterTheLastProcess) {
  SetBackupStatus(BACKUP_SNAPSHOT);
  DetachEngineForTest();  // this process lets go as well
  RunEngine("status-set 4");    // a lone process sets it and ends
  EXPECT_EQ(RunEngine("status-get"), "0\n");
  DllMain();
  EXPECT_EQ(GetBackupStatus(), BACKUP_NO_SERVICE);
  EXPECT_EQ(Shared()->LogThreshold.load(), 10);
}

TEST_F(EngineProcessesTest, HeldSingleMutexAndKilledHolder) {
  Child holder("hold-single 60");
  const std::string held = holder.Line();
  ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
  const int pid = std::stoi(held.substr(5));
  platform::Mutex single = platform::CreateMutex(false, kSingleMutexName);
  EXPECT_EQ(platform::WaitForSingleObject(single, 0), platform::WAIT_TIMEOUT);
  EXPECT_EQ(RunEngine("try-single"), std::to_string(platform::WAIT_TIMEOUT) + "\n");
  ::kill(pid, SIGKILL);
  // The next waiter is not blocked by the dead holder.
  EXPECT_EQ(platform::WaitForSingleObject(single, 10000), platform::WAIT_ABANDONED);
  ASSERT_TRUE(platform::ReleaseMutex(single));
  EXPECT_EQ(RunEngine("try-single"), "0\n");
}

TEST_F(EngineProcessesTest, ConcurrentWritersLeaveWholeLines) {
  const std::string logger = std::string(QVN_BUILD_BIN_DIR) + "/qvntest_logger";
  constexpr int kWriters = 4;
  constexpr int kLines = 150;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&logger, w] {
      const std::string cmd = logger + " " + std::to_string(kLines) + " writer" + std::to_string(w);
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    });
  }
  for (auto& t : writers) t.join();
  const auto lines = host_.LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
  std::set<std::u16string> seen;
  for (const auto& line : lines) {
    const size_t at = line.find(u"    Info: writer");
    ASSERT_EQ(at, 22u) << platform::ToUtf8(line);
    seen.insert(line.substr(at + 10));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
}

TEST_F(EngineProcessesTest, ExitEventSeenByAll) {
  Child a("wait-exit 30");
  Child b("wait-exit 30");
  // Both children hold the event before it is set (their wait has begun or
  // will see the signalled state).
  ASSERT_TRUE(platform::SetEvent(Engine().exit_event));
  EXPECT_EQ(a.Line(), "signalled\n");
  EXPECT_EQ(b.Line(), "signalled\n");
  EXPECT_TRUE(ExitRequested());
  RunEngine("reset-exit");
  EXPECT_FALSE(ExitRequested());
}

}  // namespace
}  // namespace qvn
