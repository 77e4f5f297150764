// The backup run: one recovery point of all chosen volumes from one snapshot
// set (doc/backup-run.md). DoBackup is exported (ordinal 9); the backup
// worker QVNBackup calls it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/catalog.h"
#include "engine/run_records.h"
#include "platform/objects.h"

extern "C" {
// 0 success (or nothing configured), -1 failure, -2 an image was not written.
// |folder_name| is read only for METHOD_CUSTOM (4): the recovery point
// folder's name, a single folder name.
int32_t DoBackup(int32_t method, const char16_t* folder_name);
}

namespace qvn {

// The composed store paths and every path of the run live in this many units
// (the Destination buffer): a path of more characters than kStorePathLimit
// is refused, never cut.
inline constexpr size_t kStorePathUnits = 256;
inline constexpr size_t kStorePathLimit = kStorePathUnits - 1;
inline constexpr std::u16string_view kShareComment = u"QVN NET Connection";

// The calling thread works under the backup account: the process's
// LogonToken again when it holds one (dropped when it no longer
// impersonates), else a logon of |username| with |password|, kept as the
// LogonToken. A failed logon logs "<function>:LogonUser failed."
// (LOG_WARNING) and the thread goes on as it is; an empty |username| without
// a token does nothing.
void ImpersonateBackupAccount(std::u16string_view function, std::u16string_view username,
                              std::u16string_view password);

// The run behind DoBackup, with the method as a plain number.
[[nodiscard]] int32_t DoBackupImpl(int32_t method, std::u16string_view folder_name);

// The drive list of a run: |source| ("*": every fixed drive C to Z) with the
// letter of a local |destination| replaced by '.', compared without regard
// to case. A share destination (beginning with a backslash) leaves out nothing.
[[nodiscard]] std::u16string BuildDriveList(std::u16string_view source,
                                            std::u16string_view destination);

// Chooses the volumes of |drive_list|, takes the snapshot set, writes every
// image, sets the final BackupStatus, closes |mutex| (taken over; released
// first when owned) and post-processes the images that need it. 0, -1 or the
// lowest WriteImage result. The current directory is the recovery point folder.
[[nodiscard]] int BackupVolumes(std::u16string_view drive_list, platform::Mutex mutex,
                                int32_t method);

// The method check of one chosen volume (|v.Method| the run's, changed in
// place), with the catalog seen from the recovery point folder, the current
// directory. A full stays. A negative "?_BASELENTH" turns a differential into
// a full, a length other than +-"?_BASELENTH" anything into a full. Then each
// of BaseBackup, LastFullBackup, LastIncrFullBackup, LastBackup must name an
// image of the store carrying its section's GUID (CheckCatalogImage), and the
// base must open as a chain of one: the first that fails gives a full (the
// base) or a differential (a later one). An incremental or cumulative volume
// also needs the chains of LastBackup and LastIncrFullBackup, opened as the
// readers open them, to end at that base, else it gets a differential. Each
// change a fault in the store caused logs one warning "BackupVolumes: X: ...".
void ApplyDowngradeRules(VolumeBackupInfo& v, char16_t letter, const CatalogFile& catalog);

// Post-processes image |name| (relative to the current directory): merge or
// re-parent by its ImageStatus. 0 done; non-zero failed or nothing to do.
[[nodiscard]] int DealVHDFile(std::u16string_view name);

// Connects the destination share (up to 10 attempts by the result codes).
// Returns the last WNetAddConnection2 result (nobody needs to read it), or
// ERROR_INVALID_PARAMETER when nothing was tried.
uint32_t ConnectNetShare(std::u16string_view share, std::u16string_view user,
                         std::u16string_view password);

// The Windows version a run needs, the same test DoBackup and BackupVolumes make.
[[nodiscard]] bool IsSupportedWindowsVersion();

}  // namespace qvn
