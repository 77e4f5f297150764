// The host: one folder that holds every piece of state that on Windows belongs
// to the operating system (see doc/host.md for its layout).
//
// Its root is the environment variable QVN_HOST, or /var/lib/quorvane/host.
// Machine facts, folder mappings and the drive table live in "host.db"
// (SQLite); the registry lives in "registry.db" (registry.h). Both are
// root-only (0600). Each process opens the host lazily on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kDefaultHostRoot = "/var/lib/quorvane/host";

// The host root folder of this process (Linux form, no trailing slash).
[[nodiscard]] std::string HostRoot();
// A Linux path inside the host root.
[[nodiscard]] std::string HostPath(std::string_view relative);

// Drops every cached view of the host (database handles, the current
// directory, the drive table), so a test can switch QVN_HOST.
void ResetHostForTest();

// GetDriveType values.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamdisk = 6,
};

// One entry of the drive table.
// DriveEntry::mount of a volume on an attached image.
inline constexpr std::string_view kAttachedMount = "attached";

struct DriveEntry {
  char16_t letter = 0;  // upper case 'A'..'Z'
  DriveType type = DriveType::kFixed;
  std::u16string file_system = u"NTFS";  // "" when none
  std::u16string label;
  std::string folder;  // Linux folder in which the volume's files are seen ("" none)
  std::string raw;     // raw backing: image file or block device ("" none)
  int64_t offset = 0;  // partition offset inside |raw|
  int64_t length = 0;  // partition length (0: the whole backing)
  uint32_t disk_number = 0;
  std::u16string volume_guid;  // "{xxxxxxxx-...}"
  // How |folder| is provided: "" plain folder, "ntfs-3g", "filter", or
  // kAttachedMount for a volume of an image the VHD attach library attached.
  std::string mount;
};

[[nodiscard]] std::vector<DriveEntry> ListDrives();
[[nodiscard]] std::optional<DriveEntry> FindDrive(char16_t letter);
// Adds or replaces the entry of entry.letter. False with the last error set on failure.
bool SetDrive(const DriveEntry& entry);
bool RemoveDrive(char16_t letter);

// Machine facts ("ComputerName", "WindowsVersion", "SystemFolder",
// "ProgramFolder", "TempFolder", ...), kept as text. Missing facts read as
// the defaults of a fresh host.
[[nodiscard]] std::u16string MachineFact(std::string_view name);
bool SetMachineFact(std::string_view name, std::u16string_view value);

// Windows-form folder prefixes mapped to Linux folders (the system, program
// and temporary folders). The longest matching prefix wins over the drive table.
struct FolderMapping {
  std::u16string windows_prefix;  // "C:\WINDOWS\system32"
  std::string linux_folder;
};
[[nodiscard]] std::vector<FolderMapping> ListFolderMappings();
bool SetFolderMapping(std::u16string_view windows_prefix, std::string_view linux_folder);

// Creates a host at |root|: layout, databases, machine facts and folder
// mappings of a fresh machine, and the system, program and temporary folders.
// |programs_from|, when not empty, is a Linux folder whose executables (and
// ".cmd" scripts) are linked into the program folder (the deliverables) and
// the system folder
// (the stand-in programs), as an installer would place them. Existing state is
// kept (idempotent). False with the last error set on failure.
bool InitHost(const std::string& root, const std::string& programs_from = {});

// True when |root| holds a host that InitHost made: its host database and
// its program and system folders. (Any process that opens a folder holding
// none would start a host of default facts there.)
[[nodiscard]] bool IsHost(const std::string& root);

}  // namespace platform
