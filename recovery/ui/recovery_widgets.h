// The recovery client's windows: thin views over CQVNDRClientDlg and
// CAutoStartDlg (recovery/core/recovery_dialog.h), and the About box. The
// list is the shared in-place volume list (client/widgets).
#pragma once

#include <QDialog>
#include <QTimer>
#include <memory>

#include "client/widgets/in_place_list.h"
#include "client/widgets/restore_panel.h"
#include "recovery/core/recovery_dialog.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qvn {

// Dialog 102 "Restore Volumes".
class RecoveryDialogWidget : public QDialog, public RecoveryDialogView {
 public:
  RecoveryDialogWidget(CQVNDRClientDlg* dialog, Volumes* volumes, UiPoster* poster);
  ~RecoveryDialogWidget() override;

  // RecoveryDialogView.
  void Refresh() override;
  void ShowMessage(std::u16string_view text) override;
  int Ask(std::u16string_view text) override;
  void PostAutoStart() override;
  void PostRestore() override;
  int RunAutoStart(CAutoStartDlg* dialog) override;
  int RunMapDialog(CMapDlg* dialog) override;
  Point GetCursorPos() override;
  platform::HWND WindowHandle() override;
  void StartTimer(uint32_t milliseconds) override;
  void EndDialog(int result) override;
  std::weak_ptr<ProgressView> Progress() override;

  CMOXLListCtrl* list_;
  QLabel* status_;
  QProgressBar* progress_bar_;
  QPushButton* select_;
  QPushButton* map_;
  QCheckBox* reboot_;
  QPushButton* restore_;
  QPushButton* cancel_;
  // The countdown window and the map dialog while they are open (tests).
  QDialog* auto_start_ = nullptr;
  QDialog* map_dialog_ = nullptr;

 protected:
  void reject() override;  // Cancel, Esc
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;  // the About item

 private:
  CQVNDRClientDlg* dialog_;
  QTimer timer_;
  RestorePanel* panel_;
  bool refreshing_ = false;
};

// Dialog 104 "Auto start...": the countdown's text and Cancel.
class AutoStartWidget : public QDialog, public AutoStartView {
 public:
  AutoStartWidget(CAutoStartDlg* dialog, QWidget* owner);
  void Refresh() override;
  void PostOk() override;

  QLabel* text_;
  QPushButton* cancel_;

 private:
  CAutoStartDlg* dialog_;
};

// Dialog 100: the program's icon, name and version, OK.
void ShowRecoveryAbout(QWidget* owner);

// A message box of the recovery client: caption QVNDRClient, no icon; an
// OK button, or Yes and No (IDYES, IDNO).
void ShowRecoveryMessage(QWidget* owner, std::u16string_view text);
[[nodiscard]] int AskRecoveryQuestion(QWidget* owner, std::u16string_view text);

}  // namespace qvn
