// Fault hook: lets a test make one layer call fail.
//
// A test arms a fault for a call kind, an optional path pattern (Windows
// wildcards, compared without regard to case), the Windows error to report,
// how many calls to let pass first and how many to fail. The hook costs one
// relaxed atomic load per call until something is armed.
//
// Child processes inherit faults through the environment variable QVN_FAULTS:
// entries "Call:pattern:error:times[:skip]" separated by ';' (a pattern of "*" or
// empty matches every path), read once when the layer first checks a fault.
// The error "kill" (kFaultKill) ends the process with SIGKILL at the call
// instead, before it does anything: "MoveFile:*:kill:1:2" kills at the third
// rename, as a crash or a power cut would end it there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class FaultCall : uint32_t {
  kCreateFile,
  kReadFile,
  kWriteFile,
  kSetFilePointer,
  kSetEndOfFile,
  kFlushFile,
  kDeleteFile,
  kMoveFile,
  kCopyFile,
  kCreateDirectory,
  kRemoveDirectory,
  kSetFileAttributes,
  kFindFirstFile,
  kSetCurrentDirectory,
  kGetModuleFileName,
  kRegOpenKey,
  kRegCreateKey,
  kRegQueryValue,
  kRegSetValue,
  kRegDeleteValue,
  kCreateMutex,
  kCreateEvent,
  kWaitMutex,
  kCreateProcess,
  kLocalTime,
  kProfileRead,
  kProfileWrite,
  kDeviceIoControl,
  kGetDiskFreeSpace,
  kLogonUser,
  kNetConnect,
  kSnapshot,
  kGetFileAttributes,
  kSetVolumeMountPoint,
  kDeleteVolumeMountPoint,
  kSetVolumeLabel,
  kCreateThread,
  kSetupOpenInfFile,
  kSetupOpenFileQueue,
  kSetupInstallFilesFromInfSection,
  kSetupInitDefaultQueueCallback,
  kSetupCommitFileQueue,
  kSetupInstallServicesFromInfSection,
  kSetupInstallFromInfSection,
  kShellFolder,
  kShutdown,
  kCount,
};

// The error of a fault that kills the process at its call (SIGKILL).
inline constexpr uint32_t kFaultKill = 0xFFFFFFFF;

// The name of a call kind as QVN_FAULTS spells it ("CreateFile", "WriteFile" ...).
[[nodiscard]] std::string_view FaultCallName(FaultCall call);

// Makes the next |times| matching calls fail with |error| after |skip|
// matching calls have passed. |times| < 0 means every matching call.
void ArmFault(FaultCall call, std::u16string_view path_pattern, uint32_t error, int times = 1,
              int skip = 0);
// Removes every armed fault of this process.
void DisarmFaults();

// Called by the layer at the start of a call: true when an armed fault fires,
// after setting the thread's last error to the fault's error. A kFaultKill
// fault does not return.
[[nodiscard]] bool FaultHit(FaultCall call, std::u16string_view path = {});

// Scoped arming for tests: disarms everything when it goes out of scope.
class ScopedFault {
 public:
  ScopedFault(FaultCall call, std::u16string_view path_pattern, uint32_t error, int times = 1,
              int skip = 0) {
    ArmFault(call, path_pattern, error, times, skip);
  }
  ~ScopedFault() { DisarmFaults(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace platform
