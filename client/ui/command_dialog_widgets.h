// The windows of the commands' dialogs over their presenters
// (client/core/command_dialogs.h): "Input Backup Name" and "Input path for
// generated VHD file", and what every command dialog's window shares.
#pragma once

#include <QDialog>

#include "client/core/command_dialogs.h"

class QLineEdit;
class QPushButton;

namespace qvn {

// A command dialog's window: message boxes owned by it, its place, the
// cursor, the browse owner, and the modal run's end.
class CommandDialogWidget : public QDialog, public DialogView {
 public:
  explicit CommandDialogWidget(QWidget* owner);

  // Runs the window modally; IDOK or IDCANCEL.
  int RunModal();

  void EndDialog(int result) override;
  Rect GetWindowRect() override;
  void MoveWindow(int left, int top) override;
  Point GetCursorPos() override;
  platform::HWND WindowHandle() override;
  void ShowMessage(std::u16string_view text) override;
  int AskYesNo(std::u16string_view text) override;

 private:
  int result_ = IDCANCEL;
};

class BackupNowDialogWidget : public CommandDialogWidget {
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

class GenVhdFileDialogWidget : public CommandDialogWidget {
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

}  // namespace qvn
