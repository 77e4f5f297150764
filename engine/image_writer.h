// The volume image writer: one volume's snapshot, block by block, into a new
// image file of the current recovery point folder (doc/image-writer.md).
//
// Which 2 MB blocks are copied is decided by a source map over the volume
// (bit 0 of byte 0 first, one bit per BytesPerBit bytes): the snapshot's
// cluster bitmap for METHOD_FULL and METHOD_DIFFERENTIAL, the filter's change
// map (IOCTL_GETBITMAP) for METHOD_INCREMENTAL and METHOD_CUMULATIVE. The
// clusters of the page file, the hibernation file and the shadow-copy storage
// files are first taken out of it.
//
// The engine runs one image operation per process at a time: the writer's
// 2 MB data buffer and sector bitmap are module-wide and unguarded, and a
// differential uses entry 0 of the chain table for its base.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image_format.h"
#include "engine/run_records.h"

namespace qvn {

// Source map bytes per 2 MB block: 262144 / BytesPerBit.
inline constexpr uint32_t kMapBitsPerBlock = kBlockSize / 8;  // 262144
// The cluster map buffer keeps this many zero bytes behind the map, so the
// slice of the volume's last block stays inside it.
inline constexpr uint32_t kClusterMapSlack = 520;
// Skip file list growth (and first room), entries.
inline constexpr size_t kSkipListStep = 128;

// True for the map units the converter has a rule for: 512, 1024, ..., 65536.
[[nodiscard]] bool IsSupportedBytesPerBit(uint32_t bytes_per_bit);

// Converts a block's map slice (the 262144 / |bytes_per_bit| bytes of the
// source map that cover the block; |slice| may be longer) into the block's
// 512-byte VHD sector bitmap (most significant bit of byte 0 for sector 0):
// sector m is present when map bit m / (bytes_per_bit / 512) is set. Returns
// 1 when the slice has a set bit (|out| then holds the bitmap); 0 when it is
// all zero, or |bytes_per_bit| is not supported (|out| all zero), or |slice|
// is shorter than the block's slice.
[[nodiscard]] int FillSectorBitmap(uint32_t bytes_per_bit, std::span<const uint8_t> slice,
                                   std::span<uint8_t, kSectorBitmapSize> out);

// The skip files of the volume seen under |snapshot_path| (no trailing
// backslash): entry 0 "<path>\pagefile.sys", entry 1 "<path>\hiberfil.sys"
// (whether they exist or not), then every file of "<path>\System Volume
// Information\" named "*{????????-????-????-????-????????????}" that has the
// system attribute. Returns the number of entries, or -1 (logged) when no
// list could be made. A folder that cannot be searched leaves the two first
// entries (logged at LOG_INFO).
[[nodiscard]] int GetSkipFileList(std::u16string_view snapshot_path,
                                  std::vector<std::u16string>* list);

// Clears in |map| every map byte whose clusters lie wholly inside an extent of
// a skip file (FSCTL_GET_RETRIEVAL_POINTERS of the file opened under
// |snapshot_path|); a byte that covers only part of an extent, an extent
// without clusters (Lcn -1) and anything past the map's end are left alone.
// |clusters_per_map_byte| is BytesPerBit * 8 / cluster size; 0 (a map finer
// than a cluster's eighth) clears nothing. Files that do not open or answer
// are passed over. Returns 0, or -1 (logged) when it ran out of memory.
[[nodiscard]] int FilterSkipFiles(std::u16string_view snapshot_path, std::span<uint8_t> map,
                                  uint32_t clusters_per_map_byte);

// Writes the image of one volume: "<letter>.qvn.new" in the current directory
// (the run's recovery point folder), blocks by |info.Method|, then hands it to
// FillFullImage with |catalog_path| (relative to the current directory).
// Requires |info|'s VolumeHandle and SnapshotHandle open and ImageName the
// volume's root; METHOD_DIFFERENTIAL requires the catalog's BaseBackup name.
// Returns -1 failure before the block loop or the exit event signalled; -2
// failure inside the block loop; else FillFullImage's result (0: finished
// under its final name). After a successful image of a run that is not custom
// IOCTL_FINISH is sent to the live volume. All three handles of |info| are
// closed on return, whatever the result; on a non-zero result the working file
// may be left behind for the caller to delete.
[[nodiscard]] int WriteImage(VolumeBackupInfo& info, std::u16string_view catalog_path);

}  // namespace qvn
