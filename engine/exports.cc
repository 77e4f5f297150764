// The shared-state exports. The record is read and written without locks by
// any number of processes; the status word and the flag are single atomic
// accesses.
#include "engine/exports.h"

#include <algorithm>

#include "engine/shared_state.h"
#include "platform/text.h"

#define QVN_EXPORT __attribute__((visibility("default")))

using qvn::Shared;
using qvn::SharedState;

namespace {

void CopyName(SharedState* s, const char16_t* name) {
  platform::CopyTruncated(std::span<char16_t>(s->BackupName, qvn::kBackupNameUnits),
                          std::u16string_view(name, platform::StrLen(name)), qvn::kBackupNameLimit);
}

}  // namespace

extern "C" {

QVN_EXPORT int GetMountDrivers(char16_t* drives) {
  std::fill_n(drives, qvn::kMountTableEntries, u'\0');
  SharedState* s = Shared();
  if (s == nullptr) return 0;
  for (size_t i = 0; i < qvn::kMountTableEntries; ++i) {
    if (s->MountTable[i][0] != 0) drives[i] = static_cast<char16_t>(u'A' + i);
  }
  return 0;
}

QVN_EXPORT int32_t GetBackupStatus() {
  SharedState* s = Shared();
  return s == nullptr ? qvn::BACKUP_NO_SERVICE : s->BackupStatus.load();
}

QVN_EXPORT int32_t SetBackupStatus(int32_t status) {
  if (SharedState* s = Shared()) s->BackupStatus.store(status);
  return status;
}

QVN_EXPORT uint32_t GetBackupName(char16_t* name) {
  SharedState* s = Shared();
  if (s == nullptr) {
    name[0] = 0;
    return 0;
  }
  platform::CopyTruncated(
      std::span<char16_t>(name, qvn::kBackupNameLimit + 1),
      std::u16string_view(s->BackupName, platform::StrLenBounded(s->BackupName, qvn::kBackupNameUnits)),
      qvn::kBackupNameLimit);
  return s->BackupNamePending.load() == qvn::kNamePending ? 1 : 0;
}

QVN_EXPORT void SetBackupName(const char16_t* name) {
  SharedState* s = Shared();
  if (s == nullptr) return;
  if (name == nullptr) {
    s->BackupNamePending.store(qvn::kNameFree);
    return;
  }
  CopyName(s, name);
  s->BackupNamePending.store(qvn::kNamePending);
}

QVN_EXPORT int32_t BackupNow(const char16_t* name) {
  SharedState* s = Shared();
  if (s == nullptr || s->BackupStatus.load() == qvn::BACKUP_NO_SERVICE) return -1;
  // Claim the request before touching the name, so two callers cannot both be
  // told 0 while one request is lost, and the service never reads a name that
  // is still being copied.
  uint16_t expected = qvn::kNameFree;
  if (!s->BackupNamePending.compare_exchange_strong(expected, qvn::kNameFilling)) return -2;
  CopyName(s, name == nullptr ? u"" : name);
  s->BackupNamePending.store(qvn::kNamePending);
  return 0;
}

}  // extern "C"
