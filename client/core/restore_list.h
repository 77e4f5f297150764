// The list of both clients' restore dialogs as their presenters keep it:
// one row per image of a recovery point with its destination, the rows of a
// folder, a destination's sizes, the dialog's title, and the list as the
// restore worker reaches it (doc/recovery-client.md, doc/client.md).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_seams.h"
#include "client/core/restore_run.h"

namespace qvn {

enum RestoreColumns {
  kSourceColumn = 0,
  kSourceSizeColumn = 1,
  // kDestinationColumn (in_place_list.h) = 2
  kDestinationSizeColumn = 3,
  kUsedSpaceColumn = 4,
  kRestoreColumnCount = 5,
};

// The list holds one row per drive letter at most (and the hand-off record
// 26 image names).
inline constexpr size_t kRestoreRows = 26;
inline constexpr std::u16string_view kRestoreTitlePrefix = u"Restore Volumns - ";
inline constexpr size_t kRestoreTitleChars = 255;

struct RestoreListRow {
  bool checked = false;
  std::array<std::u16string, kRestoreColumnCount> text;
  int64_t source_length = 0;       // recorded in the image
  int64_t destination_length = 0;  // the chosen volume's length
};

// FindDriverLetter of the client's engine: 2..25, 0, negative; *length the
// recorded source volume length.
using FindImageVolume = std::function<int32_t(const std::u16string& image, int64_t* length)>;

// "Restore Volumns - " and the name after |path|'s last backslash, cut to
// 255 characters; nullopt for a path without a backslash (the title stays).
[[nodiscard]] std::optional<std::u16string> RestoreListTitle(std::u16string_view path);

// Appends a row (ticked when |checked|) for the image file |name| looked up
// as |image|: its size from the recorded length; with |propose| the volume
// the image came from as its destination (DestinationText of its label,
// sizes filled), unless that is the drive the system directory begins with.
// False, nothing added, when the image cannot be read.
bool AddRestoreRow(const std::u16string& name, const std::u16string& image, bool checked,
                   bool propose, const FindImageVolume& find, Volumes& volumes,
                   std::vector<RestoreListRow>* rows);

// The rows of the images "*.qvn" in |folder|, in the search's order, 26 at
// most (a folder with more lists the first 26): each looked up by its first
// character and ".qvn" (an image is named by its drive letter), unticked.
void FillRowsFromFolder(std::u16string_view folder, bool propose, const FindImageVolume& find,
                        Volumes& volumes, std::vector<RestoreListRow>* rows);

// WM_DEST_CHANGED: the total and used bytes of the volume the cell in
// |column| names, into columns 3 and 4, and its length (what the size check
// compares). A cell that names no volume changes nothing.
void FillDestinationSizes(Volumes& volumes, int column, RestoreListRow* row);

// The worker's copy of the rows.
[[nodiscard]] std::vector<RestoreRow> RunRows(const std::vector<RestoreListRow>& rows);

// The dialog as the restore worker reaches it: each call runs on the
// user-interface thread through |poster| and returns once it has there
// (the platform's synchronous messages). |rows| and |status| are the
// dialog's controls, |refresh| shows them again, |show| and |ask| are the
// dialog's OK box and Yes/No question.
class ListRunWindow : public RestoreRunWindow {
 public:
  ListRunWindow(UiPoster* poster, std::vector<RestoreListRow>* rows, std::u16string* status,
                std::function<void()> refresh, std::function<void(std::u16string_view)> show,
                std::function<int(std::u16string_view)> ask);

  void Uncheck(int row) override;
  void SetStatus(std::u16string_view text) override;
  void ShowMessage(std::u16string_view text) override;
  int Ask(std::u16string_view text) override;

 private:
  UiPoster* poster_;
  std::vector<RestoreListRow>* rows_;
  std::u16string* status_;
  std::function<void()> refresh_;
  std::function<void(std::u16string_view)> show_;
  std::function<int(std::u16string_view)> ask_;
};

}  // namespace qvn
