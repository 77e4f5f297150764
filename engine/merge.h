// Merge: folds the run of incrementals between an image and the child of its
// base into the image (doc/merge.md).
#pragma once

#include <string_view>

namespace qvn {

// Merges the image |name| (relative to the current directory, its recovery
// point folder) with its ancestors 1..n-1 onto entry n, the child of the
// base, rebuilding it as "<name>.new" and exchanging it through "<name>.old".
// |n| is CreateVHDHandle's result in merge mode for |name| (the chain table
// open as that call left it; Merge does not close it), or 0 when a complete
// working file waits from an interrupted call (exchange only).
// Returns 0 when the merged image is in place with status 3 (5 for a
// cumulative image) and the system attribute; also for n = 1, where the
// image already lies on the child of the base and is only settled. Returns
// -1 otherwise, after its lines, with the image unchanged: -2, -3, a failed
// rebuild or exchange, and parent paths that cannot be rewritten (then no
// working file is left).
[[nodiscard]] int Merge(std::u16string_view name, int n);

}  // namespace qvn
