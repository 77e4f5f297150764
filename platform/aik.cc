/*
 * Puts symbolic links to the kit's programs into a Tools folder given in Windows form, reporting
 * the first failure as one line of text.
 */
#include "platform/aik.h"

#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The kit's programs, relative to the kit and to the Tools folder alike.
constexpr const char* kAikPrograms[] = {"PETools/copype.cmd", "x86/imagex", "x86/oscdimg"};

bool Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

bool InstallAikKit(std::u16string_view tools_folder, const std::string& kit_folder,
                   std::string* error) {
  std::error_code ec;
  // A symlink resolves a relative target against its own folder, so the kit path is made absolute
  // first.
  const fs::path kit = fs::absolute(kit_folder, ec);
  // Every program is checked before the Tools folder is touched, so an incomplete kit changes
  // nothing there.
  for (const char* program : kAikPrograms) {
    if (::access((kit / program).c_str(), X_OK) != 0) {
      return Fail(error, (kit / program).string() + ": no such program");
    }
  }
  const auto tools = ToLinuxPath(tools_folder);
  if (!tools) return Fail(error, ToUtf8(tools_folder) + ": the host has no such folder");
  for (const char* program : kAikPrograms) {
    const fs::path link = fs::path(*tools) / program;
    fs::create_directories(link.parent_path(), ec);
    if (ec) return Fail(error, link.parent_path().string() + ": " + ec.message());
    // create_symlink fails on an existing name, so an earlier link or file goes first.
    fs::remove(link, ec);
    fs::create_symlink(kit / program, link, ec);
    if (ec) return Fail(error, link.string() + ": " + ec.message());
  }
  return true;
}

}  // namespace platform
