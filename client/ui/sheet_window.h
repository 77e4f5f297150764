// The settings sheet's window over CMOXLSheet (client/core/sheet.h): the four
// page windows in tabs, OK, Cancel and Help. It is shown and hidden, never
// run modally: hiding a dialog ends its modal loop, and the sheet must stay,
// hidden, when OK or Cancel hide it.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>

#include "client/core/sheet.h"

class QTabWidget;
class QPushButton;

namespace qvn {

class GeneralPageWidget;
class SourcePageWidget;
class DestPageWidget;
class AboutPageWidget;

class SheetWindow : public QDialog, public SheetView {
 public:
  // |volumes| and |poster| serve the restore dialog's list and worker.
  SheetWindow(CMOXLSheet* sheet, Volumes* volumes, UiPoster* poster);
  ~SheetWindow() override;

  // SheetView.
  PageView* PageWindow(int index) override;
  void SetActivePage(int index) override;
  void ShowWindow(bool show) override;
  void SendToBottom() override;
  void BringToTop() override;
  Rect GetWindowRect() override;
  void MoveWindow(int left, int top) override;
  Point GetCursorPos() override;
  uint32_t TrackPopupMenu(const std::vector<MenuItem>& menu, Point at) override;
  void PostCommand(uint32_t id) override;
  void StartTimer(uint32_t milliseconds) override;
  void EndSheet() override;
  int RunAccountDialog(CChgAccountDlg* dialog) override;
  int RunBackupNowDialog(CBackupNowDlg* dialog) override;
  int RunGenVhdFileDialog(CGenVHDFileDlg* dialog) override;
  int RunRestoreDialog(CRestoreVolDlg* dialog) override;
  platform::HWND WindowHandle() override;
  void ShowMessage(std::u16string_view text) override;
  int AskYesNo(std::u16string_view text) override;

  QTabWidget* tabs_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* help_;
  GeneralPageWidget* general_;
  SourcePageWidget* source_;
  DestPageWidget* destination_;
  AboutPageWidget* about_;

 protected:
  void reject() override;  // Esc
  void accept() override;  // Enter on the default button
  void closeEvent(QCloseEvent* event) override;

 private:
  CMOXLSheet* sheet_;
  Volumes* volumes_;
  UiPoster* poster_;
  QTimer timer_;
  bool selecting_ = false;
};

}  // namespace qvn
