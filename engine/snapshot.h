// The snapshot set of a backup run: one consistent point-in-time copy of all
// the run's volumes, made through the platform's shadow-copy requester
// interface (platform/vss.h), and the host-wide shadow-copy number that tells
// a run its copies from older ones (doc/snapshots.md).
//
// Each operation exists in two forms with the same steps, texts, counts and
// pauses: the one for Windows Server 2003 and later (backup type
// VSS_BT_COPY, waits with INFINITE, the later layout of the backup-components
// object) and the one for Windows XP (VSS_BT_FULL, waits without an
// argument, the XP layout). The run picks the XP form on version 5.1.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/run_records.h"
#include "platform/vss.h"

namespace qvn {

// Makes the run's snapshot set over |volumes| (|count| records; those with an
// empty ImageName take no part), with up to three attempts, each preceded by
// placeholder files in every volume's "System Volume Information" and
// followed by the shadow-copy number test; a failed attempt restarts the
// shadow-copy service ("net stop vss", "net start vss", 10 s). Returns the
// backup-components object, or null. On success every record with a
// non-empty ImageName has VolumeHandle, SnapshotHandle and
// SnapshotDevicePath set, or an emptied ImageName; *writer_count and
// *writer_metadata (an array of that many entries, null entries for writers
// not read) belong to the caller until CloseSnapShot. COM stays initialised
// on the calling thread either way.
[[nodiscard]] platform::IVssBackupComponents* CreateSnapShot(
    VolumeBackupInfo* volumes, uint32_t count, uint32_t* writer_count,
    platform::IVssExamineWriterMetadata*** writer_metadata);
[[nodiscard]] platform::IVssBackupComponentsXP* CreateSnapShotXP(
    VolumeBackupInfo* volumes, uint32_t count, uint32_t* writer_count,
    platform::IVssExamineWriterMetadata*** writer_metadata);

// One attempt: the requester sequence from the backup-components object to
// each snapshot's properties and handles. Null on failure, after logging the
// step's line and releasing all it obtained (*writer_count 0, *writer_metadata null).
[[nodiscard]] platform::IVssBackupComponents* CreateSnapShotSet(
    platform::VSS_ID* set_id, uint32_t* writer_count, VolumeBackupInfo* volumes, uint32_t count,
    platform::IVssExamineWriterMetadata*** writer_metadata);
[[nodiscard]] platform::IVssBackupComponentsXP* CreateSnapShotSetXP(
    platform::VSS_ID* set_id, uint32_t* writer_count, VolumeBackupInfo* volumes, uint32_t count,
    platform::IVssExamineWriterMetadata*** writer_metadata);

// Reports every writer component as succeeded (only when |succeeded| is 1)
// or not, frees the writer metadata, signals backup completion and releases
// |components| (which may be null; so may |writer_metadata|).
void CloseSnapShot(platform::IVssBackupComponents* components,
                   platform::IVssExamineWriterMetadata** writer_metadata, uint32_t writer_count,
                   int succeeded);
void CloseSnapShotXP(platform::IVssBackupComponentsXP* components,
                     platform::IVssExamineWriterMetadata** writer_metadata, uint32_t writer_count,
                     int succeeded);

// Scans "?:\System Volume Information\" of the fixed drives C to Z for
// shadow-copy storage files (names ending in the provider identifier, with
// the system attribute) and raises MaxShadowCopyNumber to the highest number
// their names carry. Returns 0; logs nothing. (Exported as CheckVSSFiles.)
int CheckVSSFilesImpl();

// The shadow-copy number of a path: the decimal digits after the last
// lower-case 'y' up to the first non-digit; 0 when there is no 'y' or the
// digits give 0 (no number).
[[nodiscard]] uint32_t ShadowCopyNumber(std::u16string_view path);

}  // namespace qvn
