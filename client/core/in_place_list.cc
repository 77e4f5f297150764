/*
 * Writes and reads the text of a destination cell. The letter sits at a fixed distance from the
 * end, so it is found there whatever the label holds, parentheses included.
 */
#include "client/core/in_place_list.h"

#include "platform/text.h"

namespace qvn {

std::u16string DestinationText(std::u16string_view label, char16_t letter) {
  std::u16string text(label);
  text += u" (";
  text += letter;
  text += u":)";
  return text;
}

std::vector<std::u16string> DestinationEntries(Volumes& volumes) {
  const std::u16string system_directory = volumes.SystemDirectory();
  // 0 equals no letter of the loop, so an empty system directory excludes no drive.
  const char16_t system_drive =
      system_directory.empty() ? 0 : platform::FoldCase(system_directory[0]);
  std::vector<std::u16string> entries;
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    std::u16string label;
    if (!volumes.UsableLabel(letter, /*allow_removable=*/false, /*require_ntfs=*/false, &label)) {
      continue;
    }
    if (letter == system_drive) continue;
    entries.push_back(DestinationText(label, letter));
  }
  return entries;
}

char16_t DestinationLetter(std::u16string_view cell) {
  // An empty label still gives " (C:)", five characters, which passes this test and yields C.
  if (cell.size() <= kNoDestinationChars) return 0;
  return cell[cell.size() - 3];
}

}  // namespace qvn
