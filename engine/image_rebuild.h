// The image rebuild and the rename exchange that Merge, Resync and the
// flatten share (doc/merge.md).
//
// A rebuild writes a new image file beside the old one, block by block from
// the open chain table; the exchange then puts a complete working file
// "<image>.new" in the image's place through "<image>.old". Both work on
// names relative to the current directory, the image's recovery point folder.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/image_format.h"
#include "platform/files.h"

namespace qvn {

// The function whose log lines a rebuild (or a fold of blocks) writes.
enum class RebuildCaller { kMerge, kResync, kCreateVHDFile, kRestoreVolume };

// Steps of the rebuild and the exchange, for the test hook below.
enum class RebuildPoint {
  kBlockWritten,    // block |k| was appended to the target
  kOldDeleted,      // exchange step 1 done
  kRenamedToOld,    // exchange step 2 done: the image is "<image>.old"
  kRenamedToImage,  // exchange step 3 done: the rebuilt file is the image
};

// The working-file suffixes and the buffer their names live in (16 units,
// terminator included: an image name of more than 11 characters does not fit).
inline constexpr std::u16string_view kWorkingSuffix = u".new";
inline constexpr std::u16string_view kOldSuffix = u".old";
inline constexpr size_t kWorkingNameUnits = 16;

// "<name>.new" / "<name>.old"; empty when the name does not fit the buffer.
[[nodiscard]] std::u16string WorkingFileName(std::u16string_view name);
[[nodiscard]] std::u16string OldFileName(std::u16string_view name);

// The new block being assembled: its sector bitmap and 2 MB of data
// (process-wide, sector aligned, allocated once).
struct RebuildBlock {
  std::span<uint8_t, kSectorBitmapSize> bitmap;
  std::span<uint8_t, kBlockSize> data;
};

// Reads what it needs of block |k| from the chain table and assembles the
// new block in |out|. Returns 1 to write the block, 0 to leave it out, -1
// after logging the failed read.
using BlockRule = std::function<int(uint32_t k, RebuildBlock& out)>;

// Rebuilds chain entry 0 into |target| (created; no sharing, system
// attribute, unbuffered): block 0 copied from entry 0, then blocks 1..M-1 by
// |rule|, appended in ascending order, then the metadata. |header_area| and
// |footer| are the new image's, host order, already changed by the caller's
// header step (the Parent Unique Id included); the header checksum is always
// computed, the footer's only when |footer_changed|. Polls the exit event
// before each block. Returns 0 when |target| is complete and flushed, with
// |*hold| holding it (platform::HoldFile, from before it was closed) for the
// caller until it has renamed it; -1 after the step's line (and, from step 2
// on, the target deleted and the caller's failed-exit line naming
// |log_name|). Requires the chain table open with entry 0's BAT loaded.
[[nodiscard]] int RebuildImage(RebuildCaller caller, std::u16string_view target,
                               std::u16string_view log_name,
                               std::span<const uint8_t, kHeaderAreaSize> header_area,
                               std::span<const uint8_t, kFooterSize> footer, bool footer_changed,
                               const BlockRule& rule, platform::File* hold);

// The fold of block |k| over chain entries 0..|entries|-1 (merge, flatten
// and restore): each 4 KB piece from the newest entry that holds it (a
// non-zero bitmap byte), zero where none does. The newest holder's bitmap
// and 2 MB are read in one transfer, the other holders' bitmaps first and
// their 2 MB only when they supply a piece. 1 when some
// piece is held, 0 when none is (|out| then untouched), -1 after the
// caller's line for a failed seek or read (the restore's own step names:
// "SetFilePointerEx2", "ReadFile bitmap", "ReadFile buf").
[[nodiscard]] int FoldBlock(RebuildCaller caller, int entries, uint32_t k, RebuildBlock& out);

// Reads block |k| of chain entry |index| into the entry's sector bitmap and
// block buffers, both in one transfer. False after a failed seek or a short read, with
// |*failed_step| 0 (seek), 1 (bitmap) or 2 (data) and the last error set;
// nothing is logged.
[[nodiscard]] bool ReadChainBlock(size_t index, uint32_t k, int* failed_step);

// The rename exchange: deletes "<name>.old", renames the image to it, the
// complete working file to the image's name, flushes the folder and deletes
// "<name>.old". Returns 0; -1 when a rename failed (the image in place and
// the working file kept beside it, the first rename undone when the second
// failed) or the flush failed (the new image in place, "<name>.old" kept
// beside it). No lines.
[[nodiscard]] int ExchangeRebuiltImage(std::u16string_view name);

// The engine's one readiness test of a working file (the rebuild's and the
// run's): it opens for reading, its last 512 bytes are a footer with the
// whole cookie "conectix" and a valid checksum, equal to the copy at offset
// 0, and the file is long enough for its BAT and for every block it names
// (at least its sector bitmap; a block cut inside its data is a file that
// was cut, which the trailing footer already rules out).
[[nodiscard]] bool IsWorkingFileComplete(std::u16string_view working_name);

// Finishes or undoes an exchange that was interrupted between its renames,
// for the image |name| in the current directory, when no live process holds
// "<name>.old" or "<name>.new" (an exchange under way is left alone):
// - image missing, "<name>.old" present, "<name>.new" complete: the working
//   file becomes the image and the old file is deleted;
// - image missing, "<name>.old" present, no complete working file: the old
//   file is renamed back (the rebuild must run again);
// - image present and "<name>.old" present (interrupted after the second
//   rename): the old file is deleted.
// Returns 1 when it changed something, 0 when there was nothing to do, -1
// when a rename failed (one line logged; the files as they were).
[[nodiscard]] int FinishInterruptedExchange(std::u16string_view name);

// Writes file offsets 0xA00..0xDFF of |name| (AlternateParentPath, ImageStatus,
// SourceVolumeLength, SourceDiskExtents and the rest of that range, outside
// the checksummed header) from |header_area| and gives the image the system
// attribute (settled). Returns 0, or -1 after the caller's "CreateFile2",
// "SetFilePointerEx6" or "WriteFile header to org vhd" line.
[[nodiscard]] int WriteOwnFields(RebuildCaller caller, std::u16string_view name,
                                 std::span<const uint8_t, kHeaderAreaSize> header_area);

// For tests: called at each RebuildPoint (|k| the block for kBlockWritten).
// Null (the default) costs one test per step.
using RebuildHook = void (*)(RebuildPoint point, uint32_t k);
void SetRebuildHookForTest(RebuildHook hook);

}  // namespace qvn
