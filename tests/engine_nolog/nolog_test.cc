/*
 * Checks that after DllMain runs on a fresh host root, the log path is empty, WriteLog returns 0
 * for an error line, and no programs/Log folder appears under that root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/host.h"

namespace qvn {
namespace {

TEST(NoLogEngineTest, LoadSetsNoLogPathAndLinesAreDropped) {
  char root[] = "/tmp/qvn-nolog-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  ASSERT_TRUE(platform::InitHost(root));
  DllMain();
  EXPECT_TRUE(LogPath().empty());
  EXPECT_EQ(WriteLog(LOG_ERROR, u"dropped"), 0);
  EXPECT_FALSE(std::filesystem::exists(std::string(root) + "/programs/Log"));
  DetachEngineForTest();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qvn
