// The record every process that loads the engine shares, and the process's
// own engine state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/library.h"
#include "platform/objects.h"
#include "platform/shared_section.h"

namespace qvn {

// BackupStatus values.
inline constexpr int32_t BACKUP_NO_SERVICE = 0;
inline constexpr int32_t BACKUP_IDLE = 1;
inline constexpr int32_t BACKUP_CUSTOM_DONE = 2;
inline constexpr int32_t BACKUP_LAUNCHING = 3;
inline constexpr int32_t BACKUP_SNAPSHOT = 4;
inline constexpr int32_t BACKUP_WRITING = 5;
inline constexpr int32_t BACKUP_FAILED = -1;
inline constexpr int32_t BACKUP_WRITE_FAILED = -2;
inline constexpr int32_t BACKUP_NO_ACCESS = -3;

inline constexpr size_t kBackupNameUnits = 255;
inline constexpr size_t kBackupNameLimit = 253;  // characters kept by every copy
inline constexpr size_t kMountTableEntries = 26;
inline constexpr size_t kMountPathUnits = 512;

// BackupNamePending: 0 no request, 1 pending. 2 marks a request whose name is
// still being copied by BackupNow; readers see it as no request yet.
inline constexpr uint16_t kNameFree = 0;
inline constexpr uint16_t kNamePending = 1;
inline constexpr uint16_t kNameFilling = 2;

// One copy for all processes of the host (a root-only shared section). The
// layout is fixed: fields in this order, little-endian.
struct SharedState {
  std::atomic<int32_t> LogThreshold;  // initial 10; nothing writes it
  // Written by the service (start, launch, launch failure) and by backup runs.
  std::atomic<int32_t> BackupStatus;
  // Only raised, by CheckVSSFiles and by a run's snapshot step.
  std::atomic<uint32_t> MaxShadowCopyNumber;
  uint32_t reserved;
  // Filled by BackupNow (after claiming the flag) and SetBackupName; read by the service.
  char16_t BackupName[kBackupNameUnits];
  // Set by BackupNow and SetBackupName, cleared by the service.
  std::atomic<uint16_t> BackupNamePending;
  // Entry i: the temporary mount file attached at drive 'A' + i; written by Mount/Unmount.
  char16_t MountTable[kMountTableEntries][kMountPathUnits];
};
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint16_t>::is_always_lock_free);
static_assert(offsetof(SharedState, BackupName) == 16);
static_assert(offsetof(SharedState, BackupNamePending) == 16 + 2 * kBackupNameUnits);
static_assert(offsetof(SharedState, MountTable) == 16 + 2 * kBackupNameUnits + 2);
static_assert(sizeof(SharedState) == 16 + 2 * kBackupNameUnits + 2 + 2 * 26 * 512);

// The VHD mount library's entry points (all set or all unset): MountVHD(path,
// 0), UnmountVHD(path, 0) and GetSCSIAddress(path, 0, 1024, buffer of 1024
// characters); 0 on success, else an error code (2404: the disk is busy).
using MountVHDFunction = int (*)(const char16_t* path, uint32_t flags);
using UnmountVHDFunction = int (*)(const char16_t* path, uint32_t flags);
using GetSCSIAddressFunction = int (*)(const char16_t* path, uint32_t flags, uint32_t size,
                                       char16_t* address);

// Hook the restore path calls to test-mount an image: MountVHDFile(image,
// temporary file, check) of engine/mount.h (set by the library's load
// routine; never set in the recovery client's copy).
using RestoreHook = int (*)(const char16_t* image, const char16_t* temp, int check);

// Per-process state of the engine, from the load routine to the end of the process.
struct EngineProcess {
  platform::SharedSection section;
  SharedState* shared = nullptr;
  platform::Event exit_event;  // invalid when creating it failed
  char16_t provider_guid[512] = {};
  platform::Library vhdmount;
  MountVHDFunction MountVHD = nullptr;
  UnmountVHDFunction UnmountVHD = nullptr;
  GetSCSIAddressFunction GetSCSIAddress = nullptr;
  RestoreHook restore_hook = nullptr;
  bool attached = false;
};

// The process's engine state.
[[nodiscard]] EngineProcess& Engine();
// The shared record; null before the load routine ran or when the section
// could not be attached.
[[nodiscard]] SharedState* Shared();

// True when the process holds the exit event and it is signalled (a wait of
// 0 ms succeeds). The engine's long loops poll this.
[[nodiscard]] bool ExitRequested();

// The load routine (the role of DllMain on process attach): attaches the
// shared record, opens the exit event, fills the provider identifier, sets the
// log path and rotates the log, binds the VHD mount library. Never fails. A
// second call does nothing. The shared library runs it when it is loaded;
// programs and tests that link the engine statically call it themselves.
void DllMain();

// For tests: drops the process's engine state (detaches the shared record,
// closes the exit event) so DllMain can run again against a new host.
void DetachEngineForTest();

// The shadow-copy provider's identifier text, filled on the first call from
// the registry or the built-in identifier.
[[nodiscard]] const char16_t* GetVSSProviderGuid();

// The name of the shared section and of the named kernel objects.
inline constexpr const char* kSharedSectionName = "QVNDll.SHAREDS";
inline constexpr const char16_t* kExitEventName = u"$$QVNEXITEVENT$";
inline constexpr const char16_t* kSingleMutexName = u"$$QVNSINGLE$$";
inline constexpr const char16_t* kMountMutexName = u"$$QVNMOUNTSINGLE$$";
inline constexpr const char16_t* kWriteLogMutexName = u"$$QVNWriteLog$$";
inline constexpr const char16_t* kDefaultProviderGuid = u"{3808876B-C176-4e48-B7AE-04046E6CC752}";

}  // namespace qvn
