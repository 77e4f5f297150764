// What the in-place volume list decides without widgets: the entries of its
// destination drop-down and how a destination cell names its volume. The
// widgets (CMOXLListCtrl, CComboInListView) are in client/widgets; both
// clients' restore dialogs use them (doc/recovery-client.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_seams.h"

namespace qvn {

// The restore dialogs' list control and the in-place combo's control id.
inline constexpr int IDC_RESTORE_LIST = 1012;
inline constexpr int IDC_IN_PLACE_COMBO = 4661;
// The list's column that is edited in place: "Destination Volume".
inline constexpr int kDestinationColumn = 2;
// A destination cell of this many characters or fewer names no volume.
inline constexpr size_t kNoDestinationChars = 3;

// The cell text of a destination: the label, a blank and the letter with a
// colon in parentheses ("System (C:)").
[[nodiscard]] std::u16string DestinationText(std::u16string_view label, char16_t letter);

// The drop-down's entries, C: to Z: in order: every volume that
// GetUsableVolumeLabel accepts (removable volumes not allowed, NTFS not
// required) as DestinationText, except the drive whose letter begins the
// system directory's path (the running system's own drive: under Windows PE
// the PE's drive, so there the computer's system volume is offered).
[[nodiscard]] std::vector<std::u16string> DestinationEntries(Volumes& volumes);

// The letter a destination cell names: the third character from its end (the
// letter inside the closing parentheses); 0 for a cell of kNoDestinationChars
// characters or fewer.
[[nodiscard]] char16_t DestinationLetter(std::u16string_view cell);

}  // namespace qvn
