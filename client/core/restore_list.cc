/*
 * Turns the images of a recovery point folder into the rows of a restore dialog, and lets the
 * restore worker change that dialog from its own thread. FillRowsFromFolder hands each file it
 * finds to AddRestoreRow, which may propose a destination and then has FillDestinationSizes work
 * out the sizes from the cell's text. RunRows gives the worker its own copy of the rows, while
 * ListRunWindow carries its changes and questions back to the dialog. Both sides address a row by
 * its index, so the dialog's list must keep its order during a run.
 */
#include "client/core/restore_list.h"

#include <utility>

#include "client/core/in_place_list.h"
#include "client/core/ui_call.h"
#include "client/core/volume_utils.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvn {

// "D:\Store\Monday" gives "Restore Volumns - Monday"; a path ending in a backslash gives the
// prefix alone.
std::optional<std::u16string> RestoreListTitle(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return std::nullopt;
  return (std::u16string(kRestoreTitlePrefix) + std::u16string(path.substr(slash + 1)))
      .substr(0, kRestoreTitleChars);
}

bool AddRestoreRow(const std::u16string& name, const std::u16string& image, bool checked,
                   bool propose, const FindImageVolume& find, Volumes& volumes,
                   std::vector<RestoreListRow>* rows) {
  int64_t length = 0;
  const int32_t index = find(image, &length);
  if (index < 0) return false;
  RestoreListRow row;
  row.checked = checked;
  row.text[kSourceColumn] = name;
  row.text[kSourceSizeColumn] = FormatSize(length);
  row.source_length = length;
  const std::u16string system_directory = volumes.SystemDirectory();
  // Index 2 gives 'C'. Index 0 still makes a row, but the test below leaves its destination empty.
  const char16_t letter = static_cast<char16_t>(u'A' + index);
  // The running system's drive is never proposed (under Windows PE that is
  // the PE's own).
  if (propose && index > 0 &&
      (system_directory.empty() || letter != platform::FoldCase(system_directory[0]))) {
    // The cell must be set first, because FillDestinationSizes reads the drive letter back out of
    // its text.
    row.text[kDestinationColumn] = DestinationText(volumes.VolumeLabel(letter), letter);
    FillDestinationSizes(volumes, kDestinationColumn, &row);
  }
  rows->push_back(std::move(row));
  return true;
}

void FillRowsFromFolder(std::u16string_view folder, bool propose, const FindImageVolume& find,
                        Volumes& volumes, std::vector<RestoreListRow>* rows) {
  const std::u16string path(folder);
  platform::FindData found;
  platform::FindHandle search = platform::FindFirstFile(path + u"\\*.qvn", &found);
  // Rows are appended, never cleared here, so rows already in the vector count towards the limit
  // below.
  if (!search) return;
  do {
    // A folder holds one image per drive letter; a folder with more files
    // than that lists the first 26 the search gives.
    if (rows->size() >= kRestoreRows) break;
    if (found.name.empty()) continue;
    const std::u16string image =
        (path + u"\\" + found.name[0] + u".qvn").substr(0, kRestorePathChars);
    (void)AddRestoreRow(found.name, image, /*checked=*/false, propose, find, volumes, rows);
  } while (platform::FindNextFile(search, &found));
}

void FillDestinationSizes(Volumes& volumes, int column, RestoreListRow* row) {
  const char16_t letter = DestinationLetter(row->text[static_cast<size_t>(column)]);
  if (letter == 0) return;
  const uint64_t total = volumes.TotalBytes(letter);
  const uint64_t free_bytes = volumes.TotalFreeBytes(letter);
  row->text[kDestinationSizeColumn] = FormatSize(static_cast<int64_t>(total));
  row->text[kUsedSpaceColumn] = FormatSize(static_cast<int64_t>(total - free_bytes));
  // What the size check compares: the volume, not its file system's total.
  row->destination_length = volumes.VolumeLength(letter);
}

// Keeps unticked rows too, so that index i of the run is still row i of the dialog when Uncheck
// comes back with it.
std::vector<RestoreRow> RunRows(const std::vector<RestoreListRow>& rows) {
  std::vector<RestoreRow> run;
  for (const RestoreListRow& r : rows) {
    run.push_back({r.checked, r.text[kSourceColumn], r.text[kDestinationColumn], r.source_length,
                   r.destination_length});
  }
  return run;
}

ListRunWindow::ListRunWindow(UiPoster* poster, std::vector<RestoreListRow>* rows,
                             std::u16string* status, std::function<void()> refresh,
                             std::function<void(std::u16string_view)> show,
                             std::function<int(std::u16string_view)> ask)
    : poster_(poster),
      rows_(rows),
      status_(status),
      refresh_(std::move(refresh)),
      show_(std::move(show)),
      ask_(std::move(ask)) {}

void ListRunWindow::Uncheck(int row) {
  CallOnUiThread(*poster_, [this, row] {
    (*rows_)[static_cast<size_t>(row)].checked = false;
    refresh_();
  });
}

// The lambda holds only a view of the caller's text. That works because the call waits for the
// lambda to finish; a post that returned at once could leave the view dangling.
void ListRunWindow::SetStatus(std::u16string_view text) {
  CallOnUiThread(*poster_, [this, text] {
    *status_ = std::u16string(text);
    refresh_();
  });
}

void ListRunWindow::ShowMessage(std::u16string_view text) {
  CallOnUiThread(*poster_, [this, text] { show_(text); });
}

int ListRunWindow::Ask(std::u16string_view text) {
  return CallOnUiThread(*poster_, [this, text] { return ask_(text); });
}

}  // namespace qvn
