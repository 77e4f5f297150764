// Machine facts and process facts: the host program's path, the system and
// temporary folders, the computer name and the Windows version to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows form of the host program: "<ProgramFolder>\<name>.exe", every
// program of the system running as if installed in the host's program folder.
// Empty with the last error set when it cannot be had.
[[nodiscard]] std::u16string GetModuleFileName();
// The name of this program as it was built ("QVNBackup"), for the above.
[[nodiscard]] std::string ProgramName();

// "C:\WINDOWS\system32" unless the host says otherwise.
[[nodiscard]] std::u16string GetSystemDirectory();
// The temporary folder with a trailing backslash.
[[nodiscard]] std::u16string GetTempPath();
// The host's program folder ("C:\Program Files\Quorvane").
[[nodiscard]] std::u16string GetProgramFolder();
[[nodiscard]] std::u16string GetComputerName();

// The process's environment variable |name|; nullopt when it is not set.
// Names and values are kept in UTF-8, as Linux keeps them.
[[nodiscard]] std::optional<std::u16string> GetEnvironmentVariable(std::u16string_view name);
// Sets |name| to |value| for this process and the processes it starts from
// now on. Call it before the process starts threads that read the
// environment. False with ERROR_INVALID_PARAMETER for an empty name or one
// holding '='.
bool SetEnvironmentVariable(std::u16string_view name, std::u16string_view value);

struct OsVersion {
  uint32_t major = 5;
  uint32_t minor = 2;
  uint32_t build = 3790;
  std::u16string service_pack;  // "Service Pack 2"
  bool server = true;           // product type other than workstation
};
// The Windows version the host reports ("WindowsVersion" fact "5.2.3790").
[[nodiscard]] OsVersion GetVersionEx();

// Whether this process has the administrator rights the system's programs
// ask for (IsUserAnAdmin): its effective user is root.
[[nodiscard]] bool IsUserAnAdmin();

// Makes a new GUID in registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and
// its 16 bytes (Windows' in-memory order: Data1..Data3 little-endian). Random
// (getrandom); QVN_DETERMINISTIC_GUIDS=1 gives a counter-based sequence that
// is still unique across processes (pid, time and counter).
struct Guid {
  uint8_t bytes[16] = {};
};
[[nodiscard]] Guid NewGuid();
[[nodiscard]] std::u16string GuidToString(const Guid& guid);

// InitiateSystemShutdownW. Nothing shuts down or restarts: the host records
// the request (host.db, see ListShutdownRequests) and reports it as made.
// False with the last error set when the fault hook kShutdown fires (path
// the machine name) or the request cannot be recorded.
bool InitiateSystemShutdown(std::u16string_view machine, std::u16string_view message,
                            uint32_t timeout, bool force_apps_closed, bool reboot);

struct ShutdownRequest {
  int64_t time = 0;  // the layer's clock, seconds since 1970
  std::u16string machine;
  std::u16string message;
  uint32_t timeout = 0;
  bool force_apps_closed = false;
  bool reboot = false;
};
// The requests InitiateSystemShutdown recorded on this host, oldest first.
[[nodiscard]] std::vector<ShutdownRequest> ListShutdownRequests();

}  // namespace platform
