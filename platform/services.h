// Services: the host's service records and control, and the service process's
// side of it, the control dispatcher (doc/services.md).
//
// A service is a record in host.db (name, display name, program command line,
// start type, state, process id). Control is Windows-shaped: OpenSCManager,
// CreateService, OpenService, StartService, ControlService, DeleteService and
// QueryServiceStatus with the Windows codes. Starting a service launches its
// program as a daemon (detached, its own session, the environment variable
// QVN_SERVICE_NAME naming the service); stopping it sends SIGTERM; its status
// is the state it last reported, corrected to stopped when its process is gone.
//
// Inside the service program, StartServiceCtrlDispatcher runs the service's
// main routine on the calling thread and turns SIGTERM and SIGINT, waited for
// by a thread of their own (the signals are blocked in every other thread),
// into SERVICE_CONTROL_STOP and SERVICE_CONTROL_SHUTDOWN for the registered
// control handler. SetServiceStatus writes the state into the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Service types.
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_WIN32 = 0x30;

// Start types.
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// ChangeServiceConfig: a value that stays as it is.
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;
// ChangeServiceConfig2 information levels.
inline constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;

// Current states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Controls and the bits that accept them.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// Access rights (checked only for being asked; the host has one administrator).
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;  // the standard DELETE right
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Errors of the service calls (besides ERROR_SERVICE_* of error.h).
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_INVALID_LEVEL = 124;

// The environment variable that tells a service program which service it runs as.
inline constexpr const char* kServiceNameVariable = "QVN_SERVICE_NAME";

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// A handle of the service control manager or of one service. Move-only;
// closing it changes nothing (CloseServiceHandle).
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(ScHandle&& other) noexcept = default;
  ScHandle& operator=(ScHandle&& other) noexcept = default;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  [[nodiscard]] bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  [[nodiscard]] bool is_manager() const { return valid_ && name_.empty(); }
  [[nodiscard]] const std::u16string& name() const { return name_; }
  [[nodiscard]] uint32_t access() const { return access_; }
  void Close() { *this = ScHandle(); }

  // For the implementation only.
  ScHandle(std::u16string name, uint32_t access)
      : valid_(true), name_(std::move(name)), access_(access) {}

 private:
  bool valid_ = false;
  std::u16string name_;  // empty for the manager
  uint32_t access_ = 0;
};

// One service record as kept in host.db.
struct ServiceRecord {
  std::u16string name;
  std::u16string display_name;
  std::u16string binary_path;  // a Windows command line: program and arguments
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t state = SERVICE_STOPPED;  // as last reported
  uint32_t win32_exit_code = 0;
  uint32_t pid = 0;  // 0 when no process was started
  std::u16string description;
};

// The manager of this host. |machine| must be null or empty (no remote
// control); |database| is ignored. Invalid with the last error set on failure.
[[nodiscard]] ScHandle OpenSCManager(const char16_t* machine, const char16_t* database,
                                     uint32_t access);
// Adds a record; ERROR_SERVICE_EXISTS when the name is taken (names compare
// without regard to case), ERROR_INVALID_NAME for an empty name or one with
// '/' or '\'.
[[nodiscard]] ScHandle CreateService(const ScHandle& manager, std::u16string_view name,
                                     std::u16string_view display_name, uint32_t access,
                                     uint32_t service_type, uint32_t start_type,
                                     uint32_t error_control, std::u16string_view binary_path);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no such record (a record marked
// for deletion whose service has stopped is removed first).
[[nodiscard]] ScHandle OpenService(const ScHandle& manager, std::u16string_view name,
                                   uint32_t access);
// Changes the type, start type and error control (SERVICE_NO_CHANGE keeps
// one), and the command line and display name unless null.
bool ChangeServiceConfig(const ScHandle& service, uint32_t service_type, uint32_t start_type,
                         uint32_t error_control, const char16_t* binary_path,
                         const char16_t* display_name);
// SERVICE_CONFIG_DESCRIPTION: sets the service's description (empty clears
// it); other levels ERROR_INVALID_LEVEL.
bool ChangeServiceConfig2(const ScHandle& service, uint32_t info_level,
                          std::u16string_view description);
// Launches the service's program as a daemon and records it START_PENDING
// with its pid. ERROR_SERVICE_ALREADY_RUNNING when its process lives;
// ERROR_FILE_NOT_FOUND when the program cannot be found. The daemon's
// standard output and error go to "<host root>/services/<name>.log".
//
// Drivers (SERVICE_KERNEL_DRIVER, SERVICE_FILE_SYSTEM_DRIVER) are records of
// what the system loads at boot, not programs: the driver "QVN" (the volume
// filter) is RUNNING while the host's filter daemon serves volumes, every
// other driver is STOPPED. A driver cannot be started here
// (ERROR_NOT_SUPPORTED; the filter daemon starts with the host) nor stopped
// while it runs (ERROR_INVALID_SERVICE_CONTROL: a filter stays in the stacks
// of the volumes it serves); deleting a running one marks its record, which
// goes once the daemon no longer serves volumes.
bool StartService(const ScHandle& service);
// SERVICE_CONTROL_STOP sends SIGTERM to the service's process and reports
// STOP_PENDING (the service reports STOPPED itself when it has stopped);
// INTERROGATE sends SIGUSR1 (the handler gets SERVICE_CONTROL_INTERROGATE) and
// reports the status. ERROR_SERVICE_NOT_ACTIVE when the service does not run,
// ERROR_INVALID_SERVICE_CONTROL for other controls. |status| (may be null)
// receives the status either way.
bool ControlService(const ScHandle& service, uint32_t control, SERVICE_STATUS* status);
// Removes the record; while the service's process lives the record is only
// marked and goes when the service reports STOPPED or its process is found
// gone. A marked record cannot be opened or created again
// (ERROR_SERVICE_MARKED_FOR_DELETE).
bool DeleteService(const ScHandle& service);
// The status the service last reported; STOPPED when its process is gone
// while the record says otherwise (it was killed or crashed).
bool QueryServiceStatus(const ScHandle& service, SERVICE_STATUS* status);
// The record as stored (state not corrected), for the stand-in sc and tests;
// nullopt also for a record marked for deletion whose service has stopped
// (it is removed).
[[nodiscard]] std::optional<ServiceRecord> FindServiceRecord(std::u16string_view name);
// The name of a current state as the system's service tool prints it
// ("RUNNING", "STOPPED" ...; "UNKNOWN" for another value).
[[nodiscard]] const char* ServiceStateName(uint32_t state);
// True when process |pid| exists and has not ended (a zombie counts as ended).
[[nodiscard]] bool ProcessAlive(uint32_t pid);

// The service process's side.
using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);
struct SERVICE_TABLE_ENTRY {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};
// Opaque; 0 is no handle.
using SERVICE_STATUS_HANDLE = uintptr_t;

// Runs the main routine of the table entry (ended by an entry with a null
// name) that QVN_SERVICE_NAME names, on the calling thread, with SIGTERM,
// SIGINT, SIGUSR1 and SIGUSR2 blocked in this and every thread it starts later, while
// a thread of the dispatcher waits for them: SIGTERM is handed to the
// registered handler as SERVICE_CONTROL_STOP, SIGINT as SHUTDOWN. Returns
// when the main routine has returned: true. False with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT at once when the program was not
// started as one of the table's services (run from a console).
// Call it before the program starts any thread.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Registers |handler| for service |name|: the dispatcher calls it on its
// signal thread. Returns a handle for SetServiceStatus (works without a
// dispatcher too: then no control arrives). 0 with the last error set on failure.
[[nodiscard]] SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::u16string_view name,
                                                               LPHANDLER_FUNCTION handler);
// Writes the state and exit code into the service's record with this
// process's pid (nothing to write when there is no record: true).
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

}  // namespace platform
