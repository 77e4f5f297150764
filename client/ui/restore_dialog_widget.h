// The restore dialog's window (dialog 107 "Restore Volumes") over
// CRestoreVolDlg (client/core/restore_dialog.h): the shared restore panel
// (instructions, the in-place list, status line, progress bar), "Select...",
// "Restore" and "Cancel". The close box, Esc and Cancel go to the presenter,
// which refuses while the worker runs.
#pragma once

#include <QTimer>

#include "client/core/restore_dialog.h"
#include "client/ui/command_dialog_widgets.h"
#include "client/widgets/restore_panel.h"

namespace qvn {

class RestoreDialogWidget : public CommandDialogWidget<RestoreDialogView> {
 public:
  RestoreDialogWidget(CRestoreVolDlg* dialog, Volumes* volumes, UiPoster* poster, QWidget* owner);
  ~RestoreDialogWidget() override;

  void Refresh() override;
  void EnableWindow(bool enable) override;
  void StartTimer(uint32_t milliseconds) override;
  std::weak_ptr<ProgressView> Progress() override;
  int RunRebootDialog(CRebootDlg* dialog) override;

  RestorePanel* panel_;
  QPushButton* select_;
  QPushButton* restore_;
  QPushButton* cancel_;

 protected:
  void reject() override;  // Cancel, Esc
  void closeEvent(QCloseEvent* event) override;

 private:
  CRestoreVolDlg* dialog_;
  QTimer timer_;
};

}  // namespace qvn
