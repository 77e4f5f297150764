// Flatten: one recovery point's image of a volume and all its ancestors
// folded into a standalone dynamic VHD that any VHD consumer attaches
// without the store (doc/flatten.md). GenerateVHDFile is exported (ordinal 8);
// the desktop client calls it.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {
// 0 when the target file exists afterwards (also when it existed already as
// this image's copy, then nothing is written; a file of another image under
// that name is made again), -1 on failure. |image_path| ends in the
// five-character image file name ("C.qvn"); the target is
// "<output_folder>\<recovery point folder>\<letter>.vhd".
int32_t GenerateVHDFile(const char16_t* image_path, const char16_t* output_folder);
}

namespace qvn {

[[nodiscard]] int32_t GenerateVHDFileImpl(std::u16string_view image_path,
                                          std::u16string_view output_folder);

// Whether |target| is a whole flattened copy of |image| (both paths as the
// caller's current directory sees them): written no earlier than the image
// last changed, its footer complete at both ends with a valid checksum,
// Disk Type 3, the image's Time Stamp (the second it was made) plus one, the
// image's sizes, geometry and creator fields, its block count and size, no
// parent and none of the engine's own fields.
[[nodiscard]] bool IsFlattenedCopyOf(std::u16string_view target, std::u16string_view image);

// Folds chain entries 0..n (the chain table open, entry 0 the image; the
// caller closes it) into "<target>.new" and renames that to |target|. 0 when
// the target is in place; -1 otherwise (the working file deleted after a
// failed fold, kept after a failed rename).
[[nodiscard]] int CreateVHDFile(std::u16string_view target, int n);

}  // namespace qvn
