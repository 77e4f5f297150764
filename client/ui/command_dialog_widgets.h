// The windows of the commands' dialogs over their presenters
// (client/core/command_dialogs.h): "Input Backup Name" and "Input path for
// generated VHD file", and what every command dialog's window shares.
#pragma once

#include <QCursor>
#include <QDialog>
#include <QTimer>

#include "client/core/command_dialogs.h"
#include "client/core/reboot_dialog.h"
#include "client/ui/account_dialog_widget.h"
#include "platform/shell_ui/qt_folder_browser.h"

class QLineEdit;
class QPushButton;

namespace qvn {

// A command dialog's window: message boxes owned by it, its place, the
// cursor, the browse owner, and the modal run's end. |View| is the
// presenter's view interface (DialogView or one derived from it).
template <typename View>
class CommandDialogWidget : public QDialog, public View {
 public:
  explicit CommandDialogWidget(QWidget* owner) : QDialog(owner) {}

  // Runs the window modally; IDOK or IDCANCEL.
  int RunModal() {
    result_ = IDCANCEL;
    exec();
    return result_;
  }

  void EndDialog(int result) override {
    result_ = result;
    done(result == IDOK ? QDialog::Accepted : QDialog::Rejected);
  }
  Rect GetWindowRect() override {
    // Laid out first, so the size is the one the window shows.
    adjustSize();
    const QRect r = frameGeometry();
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  void MoveWindow(int left, int top) override { move(left, top); }
  Point GetCursorPos() override {
    const QPoint p = QCursor::pos();
    return {p.x(), p.y()};
  }
  platform::HWND WindowHandle() override { return platform::WindowHandle(this); }
  void ShowMessage(std::u16string_view text) override { ShowClientMessage(this, text); }
  int AskYesNo(std::u16string_view text) override { return AskClientQuestion(this, text); }

 private:
  int result_ = IDCANCEL;
};

class BackupNowDialogWidget : public CommandDialogWidget<DialogView> {
 public:
  BackupNowDialogWidget(CBackupNowDlg* dialog, QWidget* owner);
  void Refresh() override;
  void accept() override;  // OK, Enter
  void reject() override;  // Cancel, Esc, the close box

  QLineEdit* name_;
  QPushButton* ok_;
  QPushButton* cancel_;

 private:
  CBackupNowDlg* dialog_;
};

class GenVhdFileDialogWidget : public CommandDialogWidget<DialogView> {
 public:
  GenVhdFileDialogWidget(CGenVHDFileDlg* dialog, QWidget* owner);
  void Refresh() override;
  void accept() override;
  void reject() override;

  QLineEdit* path_;
  QPushButton* browse_;
  QPushButton* ok_;
  QPushButton* cancel_;

 private:
  CGenVHDFileDlg* dialog_;
};

// "Reboot system": Reboot, "Make CD" and Cancel over CRebootDlg; the close
// box and Esc are its Cancel, refused while the build runs.
class RebootDialogWidget : public CommandDialogWidget<WorkerDialogView> {
 public:
  RebootDialogWidget(CRebootDlg* dialog, QWidget* owner);
  void Refresh() override {}
  void EnableWindow(bool enable) override;
  void StartTimer(uint32_t milliseconds) override;
  void accept() override;
  void reject() override;

  QPushButton* reboot_;
  QPushButton* make_cd_;
  QPushButton* cancel_;

 private:
  CRebootDlg* dialog_;
  QTimer timer_;
};

}  // namespace qvn
