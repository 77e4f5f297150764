// A fresh temporary host per test: its own folder, databases and drives.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.h"

namespace qvn::test {

class TempHost {
 public:
  // Creates the host (QVN_HOST set to it for this process and its children),
  // with drives C: and D: as plain folders unless |with_drives| is false.
  explicit TempHost(bool with_drives = true);
  ~TempHost();
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  // Adds drive |letter| backed by a plain folder under the host; returns the folder.
  std::string AddFolderDrive(char16_t letter,
                             platform::DriveType type = platform::DriveType::kFixed,
                             std::u16string_view file_system = u"NTFS");
  // The Linux path of a Windows-form path on this host (must translate).
  [[nodiscard]] std::string LinuxPath(std::u16string_view windows_path) const;
  // Links the built programs into the program and system folders.
  void InstallPrograms() const;

 private:
  std::string root_;
};

// Reads a whole file (Linux path); empty when missing.
[[nodiscard]] std::string ReadFileBytes(const std::string& linux_path);
void WriteFileBytes(const std::string& linux_path, std::string_view bytes);

}  // namespace qvn::test
