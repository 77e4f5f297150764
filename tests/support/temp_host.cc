/*
 * Gives each test a throwaway host in its own folder and takes it away again with the object. The
 * constructor makes the folder, initialises the host there and adds the folder drives; tests then
 * turn Windows paths into Linux ones and read or write those files directly. Faults, clock and
 * host are set through free functions rather than through the object, so the destructor has to
 * undo them itself before it deletes the folder.
 */
#include "tests/support/temp_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qvn::test {

TempHost::TempHost(bool with_drives) {
  std::string base = "/tmp/qvn-host-XXXXXX";
  if (const char* dir = std::getenv("QVN_TEST_TMPDIR")) base = std::string(dir) + "/qvn-host-XXXXXX";
  // mkdtemp writes the final name over the X's in base, so root_ may be copied only after this
  // call.
  char* made = ::mkdtemp(base.data());
  EXPECT_NE(made, nullptr) << "mkdtemp failed";
  root_ = base;
  EXPECT_TRUE(platform::InitHost(root_)) << "InitHost failed: " << platform::GetLastError();
  if (with_drives) {
    AddFolderDrive(u'C');
    AddFolderDrive(u'D');
  }
  platform::ResetHostForTest();
}

TempHost::~TempHost() {
  platform::DisarmFaults();
  platform::SetClockForTest(nullptr);
  // Leave the folder before it goes.
  if (::chdir("/") != 0) {
  }
  ::unsetenv("QVN_HOST");
  platform::ResetHostForTest();
  std::error_code ec;
  // With an error code a failed removal is ignored instead of throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string TempHost::AddFolderDrive(char16_t letter, platform::DriveType type,
                                     std::u16string_view file_system) {
  const std::string folder = root_ + "/drives/" + platform::ToUtf8(std::u16string(1, letter));
  std::filesystem::create_directories(folder);
  platform::DriveEntry d;
  d.letter = letter;
  d.type = type;
  d.file_system = std::u16string(file_system);
  d.folder = folder;
  EXPECT_TRUE(platform::SetDrive(d));
  return folder;
}

std::string TempHost::LinuxPath(std::u16string_view windows_path) const {
  auto p = platform::ToLinuxPath(windows_path);
  EXPECT_TRUE(p.has_value()) << platform::ToUtf8(windows_path);
  // A failed EXPECT doesn't end the test, so the caller goes on with an empty path.
  return p.value_or(std::string());
}

void TempHost::InstallPrograms() const { platform::InitHost(root_, QVN_BUILD_BIN_DIR); }

std::string ReadFileBytes(const std::string& linux_path) {
  std::ifstream in(linux_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& linux_path, std::string_view bytes) {
  std::ofstream out(linux_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qvn::test
