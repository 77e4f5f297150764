/*
 * Makes a shadow-copy set over the run's volumes, opens the volumes and their snapshots for
 * reading, and later reports the outcome to the writers and lets go of the set. CreateSnapShotT
 * drives the attempts: it lays placeholder files, runs CreateSnapShotSetT for one pass of the
 * requester sequence, removes the placeholders and judges the set by its shadow-copy numbers. The
 * highest number seen lives in shared state and is read afresh by each attempt. The components
 * object and the metadata array pass up to the caller, and CloseSnapShotT releases both. The
 * templates take a form that supplies what differs between the two systems.
 */
#include "engine/snapshot.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/exports.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

using platform::FAILED;
using platform::HRESULT;
using platform::IVssAsync;
using platform::IVssExamineWriterMetadata;
using platform::IVssWMComponent;
using platform::S_OK;
using platform::VSS_ID;

// How many placeholder numbers an attempt reserves above the counter.
constexpr uint32_t kPlaceholderRange = 100;
// The last attempt keeps its set even when a shadow-copy number falls outside the expected range,
// so a mismatch there does not cost the run its snapshots.
constexpr int kAttempts = 3;
constexpr int kAsyncCalls = 3;
constexpr int kStartSetCalls = 3;
// Waited after each failed StartSnapshotSet, the third included, and again after the service
// restart. Three attempts that all fail at that step therefore pause for 3 x (30 + 10) = 120
// seconds in total.
constexpr uint32_t kServicePauseMs = 10000;

// The two forms: the later layout and the XP layout.
struct ServerForm {
  using Components = platform::IVssBackupComponents;
  static constexpr platform::VSS_BACKUP_TYPE kBackupType = platform::VSS_BT_COPY;
  static HRESULT Create(Components** c) { return platform::CreateVssBackupComponents(c); }
  static HRESULT Wait(IVssAsync* async) { return async->Wait(platform::INFINITE); }
};
// Has to offer the same four names as ServerForm, because the templates below are instantiated
// with either one.
struct XpForm {
  using Components = platform::IVssBackupComponentsXP;
  static constexpr platform::VSS_BACKUP_TYPE kBackupType = platform::VSS_BT_FULL;
  static HRESULT Create(Components** c) { return platform::CreateVssBackupComponentsXP(c); }
  static HRESULT Wait(IVssAsync* async) { return async->Wait(); }
};

// Without shared state the result is 0, so every attempt then reserves the numbers 1 to 100.
// Relaxed order is enough because the code here reads nothing else on the strength of this value.
uint32_t MaxNumber() {
  SharedState* s = Shared();
  return s == nullptr ? 0 : s->MaxShadowCopyNumber.load(std::memory_order_relaxed);
}

// Plain read and store, as every process does it: a lost update only leaves
// the counter lower until the next scan or run.
void RaiseMax(uint32_t n) {
  SharedState* s = Shared();
  if (s != nullptr && n > s->MaxShadowCopyNumber.load(std::memory_order_relaxed)) {
    s->MaxShadowCopyNumber.store(n, std::memory_order_relaxed);
  }
}

// Stops at the first zero unit, so the array passed in must contain one.
std::u16string Text(const char16_t* units) { return std::u16string(units); }

// An empty first unit marks a record that takes no part. CreateSnapShotT also empties ImageName
// for volumes that got no snapshot, so the same test skips those afterwards.
bool Taken(const VolumeBackupInfo& v) { return v.ImageName[0] != 0; }

// Gives the name a storage file with number k would have on that drive: letter C and k = 41 give
// "C:\System Volume Information\41" followed by the provider identifier. Creation and deletion
// both build their names here, so they cannot drift apart.
std::u16string PlaceholderPath(char16_t letter, uint32_t k) {
  return std::u16string(1, letter) + u":\\System Volume Information\\" +
         platform::Format(u"%d%s", k, GetVSSProviderGuid());
}

void ClearSnapshotPath(VolumeBackupInfo& v) { v.SnapshotDevicePath.fill(0); }

// The limit is one below kSnapshotDevicePathUnits, which keeps a unit for the terminating zero
// that Text depends on. A longer path is cut, not refused.
void SetSnapshotPath(VolumeBackupInfo& v, std::u16string_view path) {
  platform::CopyTruncated(std::span<char16_t>(v.SnapshotDevicePath), path,
                          kSnapshotDevicePathUnits - 1);
}

// Review: the operation's own outcome is not part of the wait rule; a
// failure it reports is logged and the sequence goes on.
void LogOperationStatus(IVssAsync* async, std::u16string_view step) {
  HRESULT status = S_OK;
  if (FAILED(async->QueryStatus(&status, nullptr))) return;
  if (status != platform::VSS_S_ASYNC_FINISHED && status != S_OK) {
    WriteLog(LOG_WARNING, u"CREEATSNAPSHOT:%s status 0x%08X.", step, static_cast<uint32_t>(status));
  }
}

// |call| (GatherWriterMetadata, PrepareForBackup, DoSnapshotSet) and a wait,
// repeated while the wait fails, three calls at most. 0 when a wait
// succeeded, 1 when a call failed, 2 when three waits failed.
template <typename Form, typename Call>
int CallAndWait(Call call, std::u16string_view step) {
  for (int i = 0; i < kAsyncCalls; ++i) {
    IVssAsync* async = nullptr;
    if (FAILED(call(&async))) return 1;
    // A call that succeeds without handing over an async object counts as a failed wait and uses
    // up one of the three calls. Only S_OK ends the loop with success; a different success code
    // from the wait leads to a new call.
    const HRESULT waited = async == nullptr ? platform::E_FAIL : Form::Wait(async);
    if (waited == S_OK) LogOperationStatus(async, step);
    // Comes after LogOperationStatus, which still queries the object, and before the return, so
    // the object is released on success and on retry alike.
    if (async != nullptr) async->Release();
    if (waited == S_OK) return 0;
  }
  return 2;
}

// Review: writers that failed are not a reason to drop the set; each one's
// state is logged.
template <typename Form>
void LogWriterStatus(typename Form::Components* c) {
  IVssAsync* async = nullptr;
  if (FAILED(c->GatherWriterStatus(&async)) || async == nullptr) return;
  // The states can be read only once the gather has finished, hence the wait before
  // GetWriterStatusCount. A failure on the way merely ends the logging; the snapshot set stays as
  // it is.
  const HRESULT waited = Form::Wait(async);
  async->Release();
  uint32_t n = 0;
  if (waited != S_OK || FAILED(c->GetWriterStatusCount(&n))) return;
  for (uint32_t i = 0; i < n; ++i) {
    VSS_ID instance{}, writer{};
    std::u16string name;
    platform::VSS_WRITER_STATE state = platform::VSS_WS_UNKNOWN;
    HRESULT failure = S_OK;
    if (FAILED(c->GetWriterStatus(i, &instance, &writer, &name, &state, &failure))) continue;
    // Relies on the order of the state enumeration, where the failure states start at
    // VSS_WS_FAILED_AT_IDENTIFY and follow the normal ones. The second test catches a writer that
    // reports an error code while its state still looks normal.
    if (state >= platform::VSS_WS_FAILED_AT_IDENTIFY || FAILED(failure)) {
      WriteLog(LOG_WARNING, u"CREEATSNAPSHOT:writer %s state %d, error 0x%08X.", name.c_str(),
               static_cast<int32_t>(state), static_cast<uint32_t>(failure));
    }
  }
  c->FreeWriterStatus();
}

// Uses each metadata entry to report its components, releases it, and only then completes and
// releases the components object. SetBackupSucceeded has to precede BackupComplete, which lets the
// writers learn the outcome. VolumeHandle and SnapshotHandle in the volume records are not
// touched, so the caller must close them.
template <typename Form>
void CloseSnapShotT(typename Form::Components* components, IVssExamineWriterMetadata** metadata,
                    uint32_t writer_count, int succeeded) {
  if (metadata != nullptr) {
    for (uint32_t i = 0; i < writer_count; ++i) {
      IVssExamineWriterMetadata* m = metadata[i];
      // CreateSnapShotSetT leaves a null entry for a writer whose metadata could not be read.
      if (m == nullptr) continue;
      VSS_ID instance{}, writer{};
      std::u16string name;
      platform::VSS_USAGE_TYPE usage{};
      platform::VSS_SOURCE_TYPE source{};
      uint32_t include = 0, exclude = 0, component_count = 0;
      // A writer whose identity or counts cannot be read gets no report, and neither does any
      // writer when components is null. In both cases control still reaches the release of m
      // below.
      if (!FAILED(m->GetIdentity(&instance, &writer, &name, &usage, &source)) &&
          !FAILED(m->GetFileCounts(&include, &exclude, &component_count)) &&
          components != nullptr) {
        for (uint32_t j = 0; j < component_count; ++j) {
          IVssWMComponent* component = nullptr;
          if (FAILED(m->GetComponent(j, &component)) || component == nullptr) continue;
          const platform::VSS_COMPONENTINFO* info = nullptr;
          if (!FAILED(component->GetComponentInfo(&info)) && info != nullptr) {
            components->SetBackupSucceeded(instance, writer, info->type,
                                           info->bstrLogicalPath.c_str(),
                                           info->bstrComponentName.c_str(), succeeded == 1);
            // The information is freed through the component that gave it, so this must come
            // before the component's own release.
            component->FreeComponentInfo(info);
          }
          component->Release();
        }
      }
      m->Release();
    }
    delete[] metadata;
  }
  if (components == nullptr) return;
  IVssAsync* async = nullptr;
  // Completion is signalled but not waited for: the async object is released at once, and a
  // failure here is not logged.
  if (!FAILED(components->BackupComplete(&async)) && async != nullptr) async->Release();
  components->Release();
}

template <typename Form>
typename Form::Components* CreateSnapShotSetT(VSS_ID* set_id, uint32_t* writer_count,
                                              VolumeBackupInfo* volumes, uint32_t count,
                                              IVssExamineWriterMetadata*** writer_metadata) {
  using Components = typename Form::Components;
  *writer_count = 0;
  *writer_metadata = nullptr;
  *set_id = platform::GUID_NULL;
  Components* c = nullptr;
  if (FAILED(Form::Create(&c)) || c == nullptr) {
    WriteLog(LOG_ERROR, u"CREEATSNAPSHOT:CreateVssBackupComponents failed.");
    return nullptr;
  }
  IVssExamineWriterMetadata** metadata = nullptr;
  uint32_t writers = 0;
  // Captures by reference, so it cleans up whatever c, metadata and writers hold at the moment of
  // the call. Before the array exists metadata is null and CloseSnapShotT skips the writer loop. A
  // new step that obtains something else must release it itself or extend this function.
  auto fail = [&](std::u16string_view line) -> Components* {
    WriteLog(LOG_ERROR, line);
    CloseSnapShotT<Form>(c, metadata, writers, 0);
    *writer_count = 0;
    *writer_metadata = nullptr;
    return nullptr;
  };

  if (FAILED(c->InitializeForBackup(nullptr))) {
    return fail(u"CREEATSNAPSHOT:InitializeForBackup failed.");
  }
  if (FAILED(c->SetBackupState(true, true, Form::kBackupType, false))) {
    return fail(u"CREEATSNAPSHOT:SetBackupState failed.");
  }
  // The gathering must be complete before the writer count and the metadata can be read. Result 1
  // means the call was refused, 2 that three waits failed; the log lines differ only by the digit
  // 2 after the step's name.
  switch (CallAndWait<Form>([c](IVssAsync** a) { return c->GatherWriterMetadata(a); },
                            u"GatherWriterMetadata")) {
    case 1:
      return fail(u"CREEATSNAPSHOT:GatherWriterMetadata failed.");
    case 2:
      return fail(u"CREEATSNAPSHOT:GatherWriterMetadata2 failed.");
    default:
      break;
  }
  if (FAILED(c->GetWriterMetadataCount(&writers))) {
    writers = 0;
    return fail(u"CREEATSNAPSHOT:GetWriterMetadataCount failed.");
  }
  // At least one slot is allocated, so a host with no writers still yields a non-null array. The
  // trailing parentheses set every slot to null, which lets CloseSnapShotT walk the array however
  // far the loop below has come.
  metadata = new (std::nothrow) IVssExamineWriterMetadata*[writers == 0 ? 1 : writers]();
  if (metadata == nullptr) {
    writers = 0;
    return fail(u"CREEATSNAPSHOT:malloc failed.");
  }
  for (uint32_t i = 0; i < writers; ++i) {
    VSS_ID instance{};
    if (FAILED(c->GetWriterMetadata(i, &instance, &metadata[i]))) {
      // The slot is forced back to null because CloseSnapShotT releases whatever non-null pointer
      // it finds. The writer's components are then missing from the backup document, but the set
      // goes on.
      metadata[i] = nullptr;
      continue;
    }
    VSS_ID writer{};
    std::u16string name;
    platform::VSS_USAGE_TYPE usage{};
    platform::VSS_SOURCE_TYPE source{};
    uint32_t include = 0, exclude = 0, component_count = 0;
    if (FAILED(metadata[i]->GetIdentity(&instance, &writer, &name, &usage, &source)) ||
        FAILED(metadata[i]->GetFileCounts(&include, &exclude, &component_count))) {
      continue;
    }
    // Adds each component that can be read to the backup document, which has to happen before
    // PrepareForBackup. The result of AddComponent is dropped, so a refused component does not end
    // the attempt.
    for (uint32_t j = 0; j < component_count; ++j) {
      IVssWMComponent* component = nullptr;
      if (FAILED(metadata[i]->GetComponent(j, &component)) || component == nullptr) continue;
      const platform::VSS_COMPONENTINFO* info = nullptr;
      if (!FAILED(component->GetComponentInfo(&info)) && info != nullptr) {
        (void)c->AddComponent(instance, writer, info->type, info->bstrLogicalPath.c_str(),
                              info->bstrComponentName.c_str());
        component->FreeComponentInfo(info);
      }
      component->Release();
    }
  }

  bool started = false;
  for (int i = 0; i < kStartSetCalls && !started; ++i) {
    if (!FAILED(c->StartSnapshotSet(set_id))) {
      started = true;
    } else {
      platform::Sleep(kServicePauseMs);
    }
  }
  if (!started) return fail(u"CREEATSNAPSHOT:StartSnapshotSet failed.");

  // Runs parallel to volumes: the same index names the record and its snapshot. GUID_NULL means
  // that the volume is not in the set, either because it takes no part or because AddToSnapshotSet
  // refused it.
  std::vector<VSS_ID> snapshot_ids(count, platform::GUID_NULL);
  uint32_t added = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!Taken(volumes[i])) continue;
    if (FAILED(c->AddToSnapshotSet(volumes[i].ImageName.data(), platform::GUID_NULL,
                                   &snapshot_ids[i]))) {
      snapshot_ids[i] = platform::GUID_NULL;
      continue;
    }
    ++added;
  }
  // One accepted volume is enough to continue. Refused ones are dropped later, when their empty
  // snapshot path is seen.
  if (added == 0) return fail(u"CREEATSNAPSHOT:AddToSnapshotSet failed.");

  // The writers must have finished preparing before DoSnapshotSet makes the copies, so these two
  // steps cannot change places.
  switch (CallAndWait<Form>([c](IVssAsync** a) { return c->PrepareForBackup(a); },
                            u"PrepareForBackup")) {
    case 1:
      return fail(u"CREEATSNAPSHOT:PrepareForBackup failed.");
    case 2:
      return fail(u"CREEATSNAPSHOT:PrepareForBackup2 failed.");
    default:
      break;
  }
  switch (CallAndWait<Form>([c](IVssAsync** a) { return c->DoSnapshotSet(a); }, u"DoSnapshotSet")) {
    case 1:
      return fail(u"CREEATSNAPSHOT:DoSnapshotSet failed.");
    case 2:
      return fail(u"CREEATSNAPSHOT:DoSnapshotSet2 failed.");
    default:
      break;
  }
  LogWriterStatus<Form>(c);

  uint32_t opened = 0;
  for (uint32_t i = 0; i < count; ++i) {
    VolumeBackupInfo& v = volumes[i];
    // Cleared before any of the skips below, so a path left over from earlier use cannot pass for
    // a snapshot of this set.
    ClearSnapshotPath(v);
    if (snapshot_ids[i] == platform::GUID_NULL) continue;
    platform::VSS_SNAPSHOT_PROP prop;
    if (FAILED(c->GetSnapshotProperties(snapshot_ids[i], &prop))) continue;
    v.ImageHandle = platform::File();
    std::u16string original = prop.m_pwszOriginalVolumeName;
    // The volume name ends in a backslash, which would address the root directory. Without it the
    // same name opens the volume itself.
    if (!original.empty()) original.pop_back();
    v.VolumeHandle = platform::CreateFile(original, platform::GENERIC_READ,
                                          platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                          platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (!v.VolumeHandle) {
      platform::VssFreeSnapshotProperties(&prop);
      continue;
    }
    v.SnapshotHandle =
        platform::CreateFile(prop.m_pwszSnapshotDeviceObject, platform::GENERIC_READ,
                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                             platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    // The two handles are kept as a pair: if the snapshot cannot be opened, the volume is closed
    // again. The path is stored only after both opens succeed, so a non-empty SnapshotDevicePath
    // means that both handles are there.
    if (!v.SnapshotHandle) {
      v.VolumeHandle.Close();
      platform::VssFreeSnapshotProperties(&prop);
      continue;
    }
    SetSnapshotPath(v, prop.m_pwszSnapshotDeviceObject);
    platform::VssFreeSnapshotProperties(&prop);
    ++opened;
  }
  if (opened == 0) return fail(u"CREEATSNAPSHOT:GetSnapshotProperties failed.");
  *writer_count = writers;
  *writer_metadata = metadata;
  // From here on the caller owns the object and the array and has to pass both to CloseSnapShotT,
  // together with the writer count.
  return c;
}

template <typename Form>
typename Form::Components* CreateSnapShotT(VolumeBackupInfo* volumes, uint32_t count,
                                           uint32_t* writer_count,
                                           IVssExamineWriterMetadata*** writer_metadata) {
  using Components = typename Form::Components;
  *writer_count = 0;
  *writer_metadata = nullptr;
  if (FAILED(platform::CoInitialize(nullptr))) {
    WriteLog(LOG_ERROR, u"CREEATSNAPSHOT:CoInitialize failed.");
    return nullptr;
  }
  const HRESULT security = platform::CoInitializeSecurity(
      nullptr, -1, nullptr, platform::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
      platform::RPC_C_IMP_LEVEL_IDENTIFY, nullptr, platform::EOAC_NONE, nullptr);
  // RPC_E_TOO_LATE means that the process's COM security was already settled. The existing
  // settings are then used and the run continues.
  if (security != S_OK && security != platform::RPC_E_TOO_LATE) {
    platform::CoUninitialize();
    WriteLog(LOG_ERROR, u"CREEATSNAPSHOT:CoInitializeSecurity failed.");
    return nullptr;
  }
  // A reference to the run's own pointer, so the reset at the end of this function is seen by the
  // whole run.
  std::shared_ptr<platform::Token>& token = BackupRun().LogonToken;
  // The snapshot is made under the process's own account.
  if (token) platform::RevertToSelf();

  Components* result = nullptr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Read again for every attempt, because the number test may have raised it after the previous
    // one. With base 40 the placeholders are numbered 41 to 140.
    const uint32_t base = MaxNumber();
    for (uint32_t i = 0; i < count; ++i) {
      if (!Taken(volumes[i])) continue;
      for (uint32_t k = base + 1; k <= base + kPlaceholderRange; ++k) {
        // CREATE_NEW fails when the name already exists, so a storage file that is present is not
        // overwritten. The result is not checked: where creation fails, that number simply has no
        // placeholder.
        platform::File f = platform::CreateFile(PlaceholderPath(volumes[i].ImageName[0], k),
                                                platform::GENERIC_WRITE, 0, platform::CREATE_NEW,
                                                platform::FILE_ATTRIBUTE_NORMAL);
      }
    }
    VSS_ID set_id{};
    Components* c =
        CreateSnapShotSetT<Form>(&set_id, writer_count, volumes, count, writer_metadata);
    // Runs before the null test, so the placeholders go away whether or not the set was made. The
    // same base is used as at creation; reading the counter again could give other names and leave
    // files behind.
    for (uint32_t i = 0; i < count; ++i) {
      if (!Taken(volumes[i])) continue;
      for (uint32_t k = base + 1; k <= base + kPlaceholderRange; ++k) {
        const std::u16string path = PlaceholderPath(volumes[i].ImageName[0], k);
        const uint32_t attributes = platform::GetFileAttributes(path);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES) continue;
        // A name in this range may belong to a real storage file, which carries the system
        // attribute. The placeholders were created without it, so this test keeps the deletion
        // away from snapshot storage.
        if ((attributes & platform::FILE_ATTRIBUTE_SYSTEM) != 0) continue;
        platform::DeleteFile(path);
      }
    }
    if (c == nullptr) {
      // Gives the next attempt a freshly started service. The restart and the pause also follow
      // the third failure, after which the loop ends with result still null.
      CreateProc(u"net stop vss");
      CreateProc(u"net start vss");
      platform::Sleep(kServicePauseMs);
      continue;
    }

    // With base 40, the numbers 40 to 139 pass. A 170 raises the counter to 170 and fails the set,
    // so the next attempt works from there; a 12 also fails it but leaves the counter alone, since
    // RaiseMax only goes up. Empty paths and paths without a number are not judged.
    bool in_range = true;
    for (uint32_t i = 0; i < count && in_range; ++i) {
      const std::u16string path = Text(volumes[i].SnapshotDevicePath.data());
      if (path.empty()) continue;
      const uint32_t n = ShadowCopyNumber(path);
      if (n == 0) continue;
      RaiseMax(n);
      if (n < base || n >= base + kPlaceholderRange) in_range = false;
    }
    if (in_range || attempt == kAttempts - 1) {
      // Done only for the set that is kept. Emptying ImageName before a retry would shut the
      // volume out of the next attempt as well.
      for (uint32_t i = 0; i < count; ++i) {
        if (volumes[i].SnapshotDevicePath[0] == 0) volumes[i].ImageName.fill(0);
      }
      result = c;
      break;
    }

    int32_t deleted = 0;
    VSS_ID nondeleted{};
    // The discarded set is deleted while c still exists, since CloseSnapShotT releases it further
    // down. A failed deletion is logged and the retry goes ahead.
    if (FAILED(c->DeleteSnapshots(set_id, platform::VSS_OBJECT_SNAPSHOT_SET, false, &deleted,
                                  &nondeleted))) {
      WriteLog(LOG_WARNING, u"CREEATSNAPSHOT:DeleteSnapshots failed.");
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (volumes[i].SnapshotDevicePath[0] == 0) continue;
      // Both handles belong to the discarded snapshot pass and are closed here because
      // CloseSnapShotT does not do it.
      volumes[i].VolumeHandle.Close();
      volumes[i].SnapshotHandle.Close();
      ClearSnapshotPath(volumes[i]);
    }
    CloseSnapShotT<Form>(c, *writer_metadata, *writer_count, 0);
    *writer_count = 0;
    *writer_metadata = nullptr;
    WriteLog(LOG_INFO, u"CREEATSNAPSHOT:not catch vss files, retry.");
  }

  // Goes back to the user's identity given up above. If that fails, the token is closed and
  // dropped from the run, so later code finds no token instead of one that could not be taken on.
  if (token && !platform::ImpersonateLoggedOnUser(*token)) {
    token->Close();
    token.reset();
  }
  return result;
}

}  // namespace

platform::IVssBackupComponents* CreateSnapShot(VolumeBackupInfo* volumes, uint32_t count,
                                               uint32_t* writer_count,
                                               IVssExamineWriterMetadata*** writer_metadata) {
  return CreateSnapShotT<ServerForm>(volumes, count, writer_count, writer_metadata);
}

platform::IVssBackupComponentsXP* CreateSnapShotXP(VolumeBackupInfo* volumes, uint32_t count,
                                                   uint32_t* writer_count,
                                                   IVssExamineWriterMetadata*** writer_metadata) {
  return CreateSnapShotT<XpForm>(volumes, count, writer_count, writer_metadata);
}

platform::IVssBackupComponents* CreateSnapShotSet(VSS_ID* set_id, uint32_t* writer_count,
                                                  VolumeBackupInfo* volumes, uint32_t count,
                                                  IVssExamineWriterMetadata*** writer_metadata) {
  return CreateSnapShotSetT<ServerForm>(set_id, writer_count, volumes, count, writer_metadata);
}

platform::IVssBackupComponentsXP* CreateSnapShotSetXP(
    VSS_ID* set_id, uint32_t* writer_count, VolumeBackupInfo* volumes, uint32_t count,
    IVssExamineWriterMetadata*** writer_metadata) {
  return CreateSnapShotSetT<XpForm>(set_id, writer_count, volumes, count, writer_metadata);
}

void CloseSnapShot(platform::IVssBackupComponents* components,
                   IVssExamineWriterMetadata** writer_metadata, uint32_t writer_count,
                   int succeeded) {
  CloseSnapShotT<ServerForm>(components, writer_metadata, writer_count, succeeded);
}

void CloseSnapShotXP(platform::IVssBackupComponentsXP* components,
                     IVssExamineWriterMetadata** writer_metadata, uint32_t writer_count,
                     int succeeded) {
  CloseSnapShotT<XpForm>(components, writer_metadata, writer_count, succeeded);
}

uint32_t ShadowCopyNumber(std::u16string_view path) {
  // A path ending in "ShadowCopy12" has its last 'y' just before the digits: n goes from 0 to 1 to
  // 12. Searching from the end passes over any 'y' earlier in the path. Digit runs above
  // 4294967295 wrap around, as unsigned arithmetic does.
  const size_t y = path.rfind(u'y');
  if (y == std::u16string_view::npos) return 0;
  uint32_t n = 0;
  for (size_t i = y + 1; i < path.size() && path[i] >= u'0' && path[i] <= u'9'; ++i) {
    n = n * 10 + static_cast<uint32_t>(path[i] - u'0');
  }
  return n;
}

int CheckVSSFilesImpl() {
  // The storage files are named "<number>{provider}": no 'y' in the name, so
  // this scan finds no number (kept as the system has it; the run's own
  // range test raises the counter instead).
  const std::u16string guid = GetVSSProviderGuid();
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    const std::u16string root = std::u16string(1, letter) + u":\\";
    if (platform::GetDriveType(root) != platform::DRIVE_FIXED) continue;
    const std::u16string folder = root + u"System Volume Information\\";
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(folder + u"*" + guid, &data);
    // A drive without a matching file, or one whose folder cannot be searched, is passed over and
    // the scan moves to the next letter.
    if (!find) continue;
    // In this form of loop, continue jumps to the FindNextFile condition, so a skipped entry still
    // moves the search forward.
    do {
      if ((data.attributes & platform::FILE_ATTRIBUTE_SYSTEM) == 0) continue;
      const uint32_t n = ShadowCopyNumber(data.name);
      if (n != 0) RaiseMax(n);
    } while (platform::FindNextFile(find, &data));
  }
  return 0;
}

}  // namespace qvn

// C linkage keeps the exported name free of C++ decoration, so it can be looked up as plain
// CheckVSSFiles.
extern "C" __attribute__((visibility("default"))) int CheckVSSFiles() {
  return qvn::CheckVSSFilesImpl();
}
