// What both clients' restore dialogs show above their buttons: the six
// lines of instructions beside the program's icon, the in-place volume list
// with its columns, the status line and the progress bar the restore worker
// drives. Each dialog's window holds one and adds its own buttons.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/client_seams.h"
#include "client/core/restore_list.h"
#include "client/core/volume_utils.h"
#include "client/widgets/in_place_list.h"

class QLabel;
class QProgressBar;

namespace qvn {

class RestorePanel : public QWidget {
 public:
  // |rows| are the presenter's rows: a tick the user sets goes into them,
  // and a destination chosen in the list goes into its cell, then to
  // |destination_changed| (row, column). |columns| of the five are shown.
  // |volumes| gives the drop-down's entries; |poster| the worker's calls
  // into the user-interface thread.
  RestorePanel(std::vector<RestoreListRow>* rows, int columns, Volumes* volumes, UiPoster* poster,
               std::function<void(int row, int column)> destination_changed, QWidget* parent);

  // Shows the rows and the status line.
  void Show(const std::u16string& status);
  // The progress bar as the restore worker reaches it.
  [[nodiscard]] std::weak_ptr<ProgressView> Progress() const;

  CMOXLListCtrl* list_;
  QLabel* status_;
  QProgressBar* progress_bar_;

 private:
  class BarProgress;

  std::vector<RestoreListRow>* rows_;
  int columns_;
  std::shared_ptr<BarProgress> progress_;
  bool refreshing_ = false;
};

}  // namespace qvn
