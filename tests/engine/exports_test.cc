// The library's dynamic symbols against its table of exports.
#include "engine/exports.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "platform/volume_tools.h"

namespace qvn {
namespace {

TEST(ExportsTest, TheLibraryExportsNamesOfTheTableOnly) {
  std::string out;
  ASSERT_EQ(
      platform::RunTool(
          {"nm", "-D", "--defined-only", std::string(QVN_BUILD_BIN_DIR) + "/libQVNDll.so"}, &out),
      0)
      << out;
  std::set<std::string> exported;
  std::istringstream lines(out);
  for (std::string address, type, name; lines >> address >> type >> name;) exported.insert(name);
  std::set<std::string> table;
  for (const ExportOrdinal& e : kExportOrdinals) table.insert(e.name);
  for (const std::string& name : exported) EXPECT_TRUE(table.count(name)) << name;
  // Exports land with their parts; the restore's are there.
  for (const char* name : {"LockVolume", "UnlockVolume", "RestoreVolume", "FindDriverLetter"}) {
    EXPECT_TRUE(exported.count(name)) << name;
  }
}

}  // namespace
}  // namespace qvn
