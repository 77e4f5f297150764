// The recovery client's start before its window: the hand-off files read
// and consumed, the newest record kept, and the store made reachable under
// the drive letters Windows PE gave (doc/recovery-client.md).
#pragma once

#include <string>

#include "client/core/recovery_handoff.h"

namespace qvn {

// The share of a remote store is connected as this drive.
inline constexpr char16_t kRecoveryShareLetter = u'Z';

struct RecoveryStart {
  // The newest record (all zero when none was found); its RemotePassword
  // is cleared once the share was connected.
  RecoveryHandoff handoff;
  bool found = false;
  // Where the store was looked for: the record was fresh.
  bool fresh = false;
  // The dialog's recovery point folder: RecoveryPointPath, its drive letter
  // replaced by the store's present one when it was found (empty without
  // record).
  std::u16string path;
};

// The start's search (CQVNDRClientApp::InitInstance up to the dialog):
// ReadHandoffFiles at the layer's present time; for a fresh record either
// the share in Destination connected as Z: with RemoteUsername and the
// deciphered RemotePassword (the outcome not looked at; the deciphered
// password cleared from memory afterwards) and Z: put into the path, or the
// store volume found by its first disk extent among the fixed, removable
// and CD-ROM drives C: to Z: and its letter put into the path. Shows and
// logs nothing.
[[nodiscard]] RecoveryStart PrepareRecovery();

// The letter of the first drive C: to Z: (fixed, removable or CD-ROM) whose
// volume's first extent has |extent|'s disk number, starting offset and
// length; 0 when none.
[[nodiscard]] char16_t FindStoreVolume(const HandoffExtent& extent);

}  // namespace qvn
