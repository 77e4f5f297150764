// Layer-internal view of the shadow-copy provider (vss.h), for the volume
// code and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::internal {

// The diff area of copy-on-write snapshot |number|: "<host>/filter/snapshots/<number>.diff".
[[nodiscard]] std::string DiffPath(uint32_t number);

// Every provider call of this process in order ("DoSnapshotSet",
// "AddToSnapshotSet C:\", "SetBackupSucceeded \System Files 1" ...), so tests
// can check what a requester asked for.
[[nodiscard]] std::vector<std::string> VssJournal();
void ClearVssJournal();

// For tests: the number the host gives its next shadow copy.
void SetNextShadowCopyNumber(uint32_t number);

}  // namespace platform::internal
