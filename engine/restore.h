// Volume restore: a recovery point's image chain written back onto its
// volume in place, and the calls the restore dialogs make around it
// (doc/restore.md). LockVolume, UnlockVolume, RestoreVolume and
// FindDriverLetter are exported (ordinals 4 to 7, engine/exports.h):
//
//   RestoreVolume(nullptr, image, nullptr)   check each image (< 0: refused)
//   LockedVolume* v = LockVolume(u"D")       lock each target
//   RestoreVolume(v, image, progress)        0: restored, |v| is gone
//   UnlockVolume(v)                          every target not restored
//
// The recovery client carries the same source built with QVN_ENGINE_RECOVERY
// (and QVN_ENGINE_NO_LOG): its check always passes (it has no VHD mount
// library) and it never touches a catalog.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/exports.h"

namespace qvn {

// Writes chain entries 0..|n| (the chain table open, entry 0 the image
// |image_path|, the current directory its folder) onto |volume| block by
// block: each 4 KB piece from the newest entry that holds it, zeros where
// none does, blocks no entry holds skipped. A volume shorter than the image's
// SourceVolumeLength, or than the volume its disk holds (Current Size less
// block 0), is refused before anything is written; the last block is written
// up to the volume's end; the volume is flushed before success.
// Progress: -M, then k before block k. Afterwards (success or not) the
// image's drive letter is cleared from the catalog's LastBackup,
// LastIncrFullBackup and LastFullBackup names, when the VHD mount library is
// present. Returns 0, or -1 after one line (the volume stays locked).
[[nodiscard]] int RestoreBlocks(RestoreProgress progress, LockedVolume& volume, int n,
                                std::u16string_view image_path);

}  // namespace qvn
