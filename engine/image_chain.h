// The image chain reader: an image and its ancestors down to the base, opened
// into the process's chain table of 14 entries (doc/image-format.md).
//
// One chain is open per process at a time; the engine runs one operation at a
// time and the table is not locked. Parent paths are opened as stored, so
// relative ones resolve against the process's current directory: callers make
// the folder of the image they name the current directory first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "engine/image_format.h"
#include "platform/files.h"

namespace qvn {

// The state of an image in its chain (the byte at file offset 0xC00).
enum ImageStatus : uint8_t {
  IMAGE_BASE = 0,          // base of a chain, in the Catalog folder
  IMAGE_BASE_CHILD = 1,    // empty child of a new base; settled
  IMAGE_RESYNCED = 2,      // re-parented (or left as it was by re-parenting); settled
  IMAGE_INCREMENTAL = 3,   // settled incremental
  IMAGE_INCR_MERGE = 4,    // incremental whose chain must be merged
  IMAGE_CUMUL_RESYNC = 5,  // cumulative waiting to be re-parented onto its alternate parent
  IMAGE_CUMUL_MERGE = 6,   // cumulative whose chain must be merged first
  IMAGE_DIFF_RESYNC = 7,   // differential waiting to be re-parented
};

// Modes of CreateVHDHandle.
inline constexpr uint32_t kChainModeStatus = 0;       // status rules (callers pass 0)
inline constexpr uint32_t kChainModeResyncDiff = 2;   // out: re-parent a differential
inline constexpr uint32_t kChainModeResyncCumul = 3;  // out: re-parent a cumulative image
inline constexpr uint32_t kChainModeMerge = 4;        // out: merge
inline constexpr uint32_t kChainModeRead = 16;        // no status rules, relative parents

inline constexpr size_t kChainEntries = 14;
// The reference prefix of a base image, seen from a recovery point folder.
inline constexpr std::u16string_view kCatalogReferencePrefix = u"..\\..\\..\\Catalog\\";

// Results of CreateVHDHandle besides an index.
inline constexpr int kChainFailed = -1;
inline constexpr int kChainTooLong = -2;
inline constexpr int kChainParentMissing = -3;

// A read or write at the file position that moved all of |buffer|'s bytes;
// false for a failed or short transfer (the last error as the call left it).
[[nodiscard]] bool ReadExactly(platform::File& file, std::span<uint8_t> buffer);
[[nodiscard]] bool WriteExactly(platform::File& file, std::span<const uint8_t> data);

// A sector-aligned heap buffer (unbuffered transfers need 512-byte alignment).
struct AlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kSector}); }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;
// |size| bytes aligned to 512, or null when the allocation fails.
[[nodiscard]] AlignedBuffer AllocateAligned(size_t size);

// One entry of the chain table.
struct VHDHandle {
  // The image, opened for reading without buffering, sharing read, write and
  // delete; invalid in an entry not in use.
  platform::File file;
  // File offsets 0x200..0xDFF, the dynamic disk header in host order.
  alignas(kSector) std::array<uint8_t, kHeaderAreaSize> header_area{};
  // The footer copy from offset 0, in host order.
  alignas(kSector) std::array<uint8_t, kFooterSize> footer{};
  // One block's sector bitmap, for the operations that read blocks.
  alignas(kSector) std::array<uint8_t, kSectorBitmapSize> sector_bitmap{};
  uint32_t bat_size = 0;       // B, bytes
  AlignedBuffer bat;           // B bytes as stored (entries big-endian); null when not loaded
  AlignedBuffer block_buffer;  // 2 MB, for the operations that read blocks
  // Not among the stored fields: the file's length when it was opened and
  // Max Table Entries, which every BAT entry below it was checked against.
  int64_t file_size = 0;
  uint32_t block_count = 0;
};

// The process's chain table (entry 0 the image named, entry i + 1 the parent
// of entry i).
struct ImageChainState {
  std::array<VHDHandle, kChainEntries> entries;
};
[[nodiscard]] ImageChainState& ImageChain();
// Entry |index| of the chain table (index < 14).
[[nodiscard]] VHDHandle& ChainEntry(size_t index);

// Opens |path| and the parents it names into the chain table, first clearing
// the table. |mode|: kChainModeRead (16) follows the relative parent paths
// without status rules; any other value applies the status rules of the
// image's ImageStatus and leaves kChainModeMerge, kChainModeResyncCumul or
// kChainModeResyncDiff in it. Returns the index of the chain's last entry (0
// to 13); -1 after logging (table closed; no log line for a settled image,
// which is marked with the system attribute alone); -2 chain too long or -3
// direct parent missing (table open). The caller closes the table with
// CloseVHDHandle after every result but -1. A damaged image (a value that
// would lead a reader outside its buffers or its file) gives -1 with a line.
[[nodiscard]] int CreateVHDHandle(std::u16string_view path, uint32_t* mode);

// Frees the buffers and closes the files of the chain table, clearing each
// entry as it goes, so a second call does nothing.
void CloseVHDHandle();

// The BAT entry of |block| in |entry|: the sector of the block's bitmap, or
// kBatAbsent for an absent block and for a block beyond the table or an entry
// without a loaded BAT.
[[nodiscard]] uint32_t BatEntry(const VHDHandle& entry, uint64_t block);

// True when |path| is a reference of the store's forms: empty, "..\" folder
// "\" file, or "..\..\..\Catalog\" file (folder and file without backslashes,
// neither "." nor "..", and the whole at most 255 characters).
[[nodiscard]] bool IsImageReference(std::u16string_view path);

}  // namespace qvn
