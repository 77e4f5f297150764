// Windows-form paths at the layer's boundary.
//
// Product code names files the Windows way ("D:\QVNImageBackup\...", relative
// names against the current directory). The layer translates a path only when
// it touches Linux:
//   "X:\rest"            the drive's folder, or a folder mapping that covers it
//   "\\.\X:"             the drive's raw backing (volumes.h)
//   "\\server\share\..." a connected share, never leaving its folder
//   relative             against the process's Windows-form current directory
// Components are matched without regard to case where a file of that name
// exists under another case (Windows file systems ignore case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t MAX_PATH = 260;

// The process's current directory in Windows form ("D:\QVNImageBackup\...",
// no trailing backslash except for a drive root "D:\"). A process started by
// the layer's launcher starts in its parent's; otherwise in the program folder.
[[nodiscard]] std::u16string GetCurrentDirectory();
// Changes it (the Linux working directory follows). False with the last error
// set when the folder does not exist or is no folder.
bool SetCurrentDirectory(std::u16string_view path);

// Restores the previous current directory when it goes out of scope.
class ScopedCurrentDirectory {
 public:
  ScopedCurrentDirectory() : saved_(GetCurrentDirectory()) {}
  ~ScopedCurrentDirectory() { SetCurrentDirectory(saved_); }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::u16string saved_;
};

// The absolute Windows form of |path|: relative names against the current
// directory, "." and ".." folded, '/' read as '\'. Drive-relative forms
// ("\x" and "D:x") resolve against the current drive or that drive's root.
[[nodiscard]] std::u16string GetFullPathName(std::u16string_view path);

// Translates an absolute or relative Windows path to the Linux path it names.
// Existing components are matched without regard to case; the last components
// may not exist. nullopt with the last error set (ERROR_INVALID_DRIVE,
// ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_INVALID_NAME) when the path
// names nothing the host has, and ERROR_ACCESS_DENIED for a path on a share
// (UNC, or a letter connected to one) that meets a symbolic link below the
// share's folder (doc/network.md, "UNC paths").
[[nodiscard]] std::optional<std::string> ToLinuxPath(std::u16string_view windows_path);

// The Windows form of a Linux path under a folder mapping or a drive's folder;
// nullopt when none covers it.
[[nodiscard]] std::optional<std::u16string> ToWindowsPath(std::string_view linux_path);

// True for "\\.\X:" style device names (raw volumes), handled by volumes.h.
[[nodiscard]] bool IsDevicePath(std::u16string_view path);

}  // namespace platform
