// Shadow copies: the host's Volume Shadow Copy provider (doc/snapshots.md).
//
// The backup-components object and its companions keep the shape of the
// platform's published requester interface: reference-counted objects whose
// calls return HRESULTs, asynchronous operations that are waited on, writer
// metadata read by index. Two layouts of the backup-components object exist,
// the one published for Windows Server 2003 and later and the one for
// Windows XP (the same methods by name, another order, a Wait without an
// argument); the host hands out the one that matches the Windows version it
// reports (system.h GetVersionEx): 5.1 the XP form, any later one the other.
//
// A snapshot is copy-on-write in the volume filter (doc/filter.md) for a
// drive the filter serves: at DoSnapshotSet the drive's ntfs-3g mount is
// brought to rest between two of its requests, writes are held while the
// change map is cut and the copy-on-write area is started, and from then on
// each piece's old contents go to the snapshot's diff area on its first
// write. A drive the filter does not serve gets a sparse (or reflinked) copy
// of its raw backing. Either is read as the device
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN", N numbered host-wide.
//
// Faults: every call checks the fault hook with kind FaultCall::kSnapshot
// and as its path the call's name ("DoSnapshotSet", "CoInitializeSecurity"
// ...), for calls per volume the name, '|' and the volume ("AddToSnapshotSet|
// D:\"); waits use "Wait:" and the operation's name ("Wait:DoSnapshotSet"),
// an operation's own outcome "Status:" and its name. A fault's error is the
// HRESULT the call returns; skip and times choose the attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects.h"
#include "platform/processes.h"  // INFINITE
#include "platform/system.h"

namespace platform {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
inline constexpr HRESULT VSS_E_PROVIDER_VETO = static_cast<HRESULT>(0x80042306);
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = static_cast<HRESULT>(0x8004230F);
inline constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316);
inline constexpr HRESULT VSS_E_WRITERERROR_RETRYABLE = static_cast<HRESULT>(0x8004231F);
inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;

[[nodiscard]] inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
[[nodiscard]] inline bool FAILED(HRESULT hr) { return hr < 0; }

using VSS_ID = Guid;
inline constexpr VSS_ID GUID_NULL{};
[[nodiscard]] inline bool operator==(const Guid& a, const Guid& b) {
  for (int i = 0; i < 16; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

enum VSS_BACKUP_TYPE : int32_t {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6,
};
enum VSS_OBJECT_TYPE : int32_t {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4,
};
enum VSS_COMPONENT_TYPE : int32_t {
  VSS_CT_UNDEFINED = 0,
  VSS_CT_DATABASE = 1,
  VSS_CT_FILEGROUP = 2,
};
enum VSS_USAGE_TYPE : int32_t {
  VSS_UT_UNDEFINED = 0,
  VSS_UT_BOOTABLESYSTEMSTATE = 1,
  VSS_UT_SYSTEMSERVICE = 2,
  VSS_UT_USERDATA = 3,
  VSS_UT_OTHER = 4,
};
enum VSS_SOURCE_TYPE : int32_t {
  VSS_ST_UNDEFINED = 0,
  VSS_ST_TRANSACTEDDB = 1,
  VSS_ST_NONTRANSACTEDDB = 2,
  VSS_ST_OTHER = 3,
};
enum VSS_WRITER_STATE : int32_t {
  VSS_WS_UNKNOWN = 0,
  VSS_WS_STABLE = 1,
  VSS_WS_WAITING_FOR_FREEZE = 2,
  VSS_WS_WAITING_FOR_THAW = 3,
  VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
  VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
  VSS_WS_FAILED_AT_IDENTIFY = 6,
  VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
  VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
  VSS_WS_FAILED_AT_FREEZE = 9,
  VSS_WS_FAILED_AT_THAW = 10,
};

// CoInitializeSecurity arguments the system passes.
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr uint32_t EOAC_NONE = 0;

// COM on the calling thread. CoInitialize counts per thread (S_FALSE when
// already initialised); CoInitializeSecurity succeeds once per process and
// answers RPC_E_TOO_LATE afterwards; CoUninitialize undoes one CoInitialize.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeSecurity(void* security_descriptor, int32_t auth_services, void* reserved1,
                             uint32_t authn_level, uint32_t imp_level, void* reserved2,
                             uint32_t capabilities, void* reserved3);
void CoUninitialize();
// For tests: forgets that security was initialised in this process.
void ResetComForTest();

class IUnknown {
 public:
  uint32_t AddRef() { return ++refs_; }
  uint32_t Release() {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  IUnknown() = default;
  virtual ~IUnknown() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

// An asynchronous operation (both layouts share it; the XP form's Wait has
// no argument and waits until the operation ends).
class IVssAsync : public IUnknown {
 public:
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(uint32_t milliseconds) = 0;
  HRESULT Wait() { return Wait(INFINITE); }
  // *hr_result: VSS_S_ASYNC_FINISHED, or the operation's failure.
  virtual HRESULT QueryStatus(HRESULT* hr_result, int32_t* reserved) = 0;
};

struct VSS_COMPONENTINFO {
  VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
  std::u16string bstrLogicalPath;
  std::u16string bstrComponentName;
  std::u16string bstrCaption;
  bool bRestoreMetadata = false;
  bool bNotifyOnBackupComplete = false;
  bool bSelectable = true;
  uint32_t cFileCount = 0;
  uint32_t cDatabases = 0;
  uint32_t cLogFiles = 0;
};

class IVssWMComponent : public IUnknown {
 public:
  virtual HRESULT GetComponentInfo(const VSS_COMPONENTINFO** info) = 0;
  virtual HRESULT FreeComponentInfo(const VSS_COMPONENTINFO* info) = 0;
};

class IVssExamineWriterMetadata : public IUnknown {
 public:
  virtual HRESULT GetIdentity(VSS_ID* instance_id, VSS_ID* writer_id, std::u16string* writer_name,
                              VSS_USAGE_TYPE* usage, VSS_SOURCE_TYPE* source) = 0;
  virtual HRESULT GetFileCounts(uint32_t* include_files, uint32_t* exclude_files,
                                uint32_t* components) = 0;
  virtual HRESULT GetComponent(uint32_t index, IVssWMComponent** component) = 0;
};

struct VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId{};
  VSS_ID m_SnapshotSetId{};
  int32_t m_lSnapshotsCount = 0;
  std::u16string m_pwszSnapshotDeviceObject;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
  std::u16string m_pwszOriginalVolumeName;    // "\\?\Volume{...}\" (or "\\.\X:\")
  std::u16string m_pwszOriginatingMachine;
  std::u16string m_pwszServiceMachine;
  std::u16string m_pwszExposedName;
  std::u16string m_pwszExposedPath;
  VSS_ID m_ProviderId{};
  int32_t m_lSnapshotAttributes = 0;
  int64_t m_tsCreationTimestamp = 0;
  int32_t m_eStatus = 0;
};
// Nothing to free here (the strings own themselves); kept for the call's shape.
inline void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP*) {}

// The backup-components object in the layout of Windows Server 2003 and later.
class IVssBackupComponents : public IUnknown {
 public:
  virtual HRESULT GetWriterComponentsCount(uint32_t* count) = 0;
  virtual HRESULT InitializeForBackup(const char16_t* xml) = 0;
  virtual HRESULT SetBackupState(bool select_components, bool bootable_system_state,
                                 VSS_BACKUP_TYPE backup_type, bool partial_file_support) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** async) = 0;
  virtual HRESULT GetWriterMetadataCount(uint32_t* count) = 0;
  virtual HRESULT GetWriterMetadata(uint32_t index, VSS_ID* instance_id,
                                    IVssExamineWriterMetadata** metadata) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  virtual HRESULT AddComponent(VSS_ID instance_id, VSS_ID writer_id, VSS_COMPONENT_TYPE type,
                               const char16_t* logical_path, const char16_t* component_name) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** async) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT GatherWriterStatus(IVssAsync** async) = 0;
  virtual HRESULT GetWriterStatusCount(uint32_t* count) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT GetWriterStatus(uint32_t index, VSS_ID* instance_id, VSS_ID* writer_id,
                                  std::u16string* name, VSS_WRITER_STATE* state,
                                  HRESULT* failure) = 0;
  virtual HRESULT SetBackupSucceeded(VSS_ID instance_id, VSS_ID writer_id, VSS_COMPONENT_TYPE type,
                                     const char16_t* logical_path, const char16_t* component_name,
                                     bool succeeded) = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* snapshot_set_id) = 0;
  virtual HRESULT AddToSnapshotSet(const char16_t* volume_name, VSS_ID provider_id,
                                   VSS_ID* snapshot_id) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  virtual HRESULT DeleteSnapshots(VSS_ID source_id, VSS_OBJECT_TYPE type, bool force_delete,
                                  int32_t* deleted_snapshots, VSS_ID* nondeleted_snapshot) = 0;
  virtual HRESULT BackupComplete(IVssAsync** async) = 0;
  virtual HRESULT GetSnapshotProperties(VSS_ID snapshot_id, VSS_SNAPSHOT_PROP* prop) = 0;
};

// The same object in the layout published for Windows XP.
class IVssBackupComponentsXP : public IUnknown {
 public:
  virtual HRESULT GetWriterComponentsCount(uint32_t* count) = 0;
  virtual HRESULT InitializeForBackup(const char16_t* xml) = 0;
  virtual HRESULT SetBackupState(bool select_components, bool bootable_system_state,
                                 VSS_BACKUP_TYPE backup_type, bool partial_file_support) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** async) = 0;
  virtual HRESULT GetWriterMetadataCount(uint32_t* count) = 0;
  virtual HRESULT GetWriterMetadata(uint32_t index, VSS_ID* instance_id,
                                    IVssExamineWriterMetadata** metadata) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  virtual HRESULT AddComponent(VSS_ID instance_id, VSS_ID writer_id, VSS_COMPONENT_TYPE type,
                               const char16_t* logical_path, const char16_t* component_name) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** async) = 0;
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT GatherWriterStatus(IVssAsync** async) = 0;
  virtual HRESULT GetWriterStatusCount(uint32_t* count) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT GetWriterStatus(uint32_t index, VSS_ID* instance_id, VSS_ID* writer_id,
                                  std::u16string* name, VSS_WRITER_STATE* state,
                                  HRESULT* failure) = 0;
  virtual HRESULT SetBackupSucceeded(VSS_ID instance_id, VSS_ID writer_id, VSS_COMPONENT_TYPE type,
                                     const char16_t* logical_path, const char16_t* component_name,
                                     bool succeeded) = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* snapshot_set_id) = 0;
  virtual HRESULT AddToSnapshotSet(const char16_t* volume_name, VSS_ID provider_id,
                                   VSS_ID* snapshot_id) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  virtual HRESULT BackupComplete(IVssAsync** async) = 0;
  virtual HRESULT DeleteSnapshots(VSS_ID source_id, VSS_OBJECT_TYPE type, bool force_delete,
                                  int32_t* deleted_snapshots, VSS_ID* nondeleted_snapshot) = 0;
  virtual HRESULT GetSnapshotProperties(VSS_ID snapshot_id, VSS_SNAPSHOT_PROP* prop) = 0;
};

// Makes a backup-components object. E_NOINTERFACE when the host reports a
// Windows version whose layout is the other one (5.1 for the first form,
// any other for the XP form); E_ACCESSDENIED, E_OUTOFMEMORY by fault.
HRESULT CreateVssBackupComponents(IVssBackupComponents** components);
HRESULT CreateVssBackupComponentsXP(IVssBackupComponentsXP** components);

// True when the host reports Windows XP (5.1): the XP layout is the one.
[[nodiscard]] bool VssUsesXpLayout();

// ---------------------------------------------------------------------------
// The host's writers: "<host>/vss/writers", one writer a line,
//   name|usage|source|state|failure|component;component...
// (usage, source, state as the enums' numbers, failure an HRESULT in hex;
// a component "name" or "logical\path\name"). Without the file the host
// has the System Writer and the Registry Writer, both stable.
struct VssWriterConfig {
  std::u16string name;
  VSS_ID instance_id{};
  VSS_ID writer_id{};
  VSS_USAGE_TYPE usage = VSS_UT_BOOTABLESYSTEMSTATE;
  VSS_SOURCE_TYPE source = VSS_ST_OTHER;
  VSS_WRITER_STATE state = VSS_WS_STABLE;
  HRESULT failure = S_OK;
  std::vector<std::u16string> components;  // logical path and name, '\' separated
};
[[nodiscard]] std::vector<VssWriterConfig> VssWriters();
bool SetVssWriters(const std::vector<VssWriterConfig>& writers);

// ---------------------------------------------------------------------------
// Shadow copies of the host ("<host>/vss/copies/N").

// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy".
inline constexpr std::u16string_view kShadowCopyDevicePrefix =
    u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

struct ShadowCopyRecord {
  uint32_t number = 0;
  char16_t letter = 0;         // the live volume
  std::string kind;            // "filter" (copy-on-write) or "copy" (a sparse copy)
  std::string source;          // Linux file whose bytes are the snapshot's volume
  std::u16string set_id;       // the snapshot set's GUID text
  std::u16string snapshot_id;  // the snapshot's GUID text
  // The process that made it; the copy lives no longer than that process
  // (0: made before owners were recorded, kept until deleted).
  ProcessIdentity owner;
};
// The number of a shadow-copy device name (kShadowCopyDevicePrefix and the
// number, "...ShadowCopy7", any case, optionally followed by "\rest"),
// and in *rest what follows it (may be null). 0 when the name is none.
[[nodiscard]] uint32_t ShadowCopyNumberOf(std::u16string_view device_path,
                                          std::u16string* rest = nullptr);
// The live shadow copy numbered |number|; nullopt when none exists.
[[nodiscard]] std::optional<ShadowCopyRecord> FindShadowCopy(uint32_t number);
[[nodiscard]] std::vector<ShadowCopyRecord> ListShadowCopies();
// Deletes a shadow copy (its diff area or copy goes). False when none exists.
bool DeleteShadowCopy(uint32_t number);
// Deletes every shadow copy whose owner has ended (a killed backup run's),
// as the next snapshot set does before it takes its own. Returns how many.
uint32_t DeleteShadowCopiesOfEndedOwners();
// The next number the host will give (the numbers only rise).
[[nodiscard]] uint32_t NextShadowCopyNumber();

}  // namespace platform
