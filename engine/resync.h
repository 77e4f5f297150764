// Resync: re-parents a differential or cumulative image onto its alternate
// parent (doc/merge.md).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qvn {

// Re-parents the image |name| (relative to the current directory, its
// recovery point folder). |n| is CreateVHDHandle's result for it (mode 2 or
// 3; the chain table open as that call left it, entry 1 the alternate
// parent; Resync does not close it), or 0 when a complete working file waits
// from an interrupted call. |mode| is 2 (differential) or 3 (cumulative).
// Rebuilds the image as an increment on the alternate parent and takes the
// rebuilt file when it is a differential, or a cumulative image at most nine
// tenths of the old size; otherwise keeps the old image and settles it
// (status 2, AlternateParentPath = its own parent path, system attribute),
// also for n = -2, -3 and when the parent paths cannot be rewritten.
// Returns 0 when the image is settled either way; -1 after its lines when the
// rebuild, the size query, the exchange or the settling failed.
[[nodiscard]] int Resync(std::u16string_view name, int n, uint32_t mode);

// 0 when the two 4 KB pieces are equal; non-zero when they differ.
[[nodiscard]] int CompareBlock(std::span<const uint8_t, 4096> a, std::span<const uint8_t, 4096> b);

// The size of |path| on disk as the store reports it (low 32 bits; the high
// half in |*high|); 0xFFFFFFFF with the last error set when it cannot be had.
[[nodiscard]] uint32_t GetCompressedFileSize(std::u16string_view path, uint32_t* high);

// The size decision's threshold: a cumulative image takes its rebuilt file
// when the new size is at most (old size div 10) x 9.
[[nodiscard]] constexpr bool RebuiltIsSmallEnough(uint64_t old_size, uint64_t new_size) {
  return new_size <= old_size / 10 * 9;
}

}  // namespace qvn
