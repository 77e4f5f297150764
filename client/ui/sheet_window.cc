#include "client/ui/sheet_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/ui/account_dialog_widget.h"
#include "client/ui/command_dialog_widgets.h"
#include "client/ui/page_widgets.h"
#include "client/ui/qt_support.h"
#include "client/ui/restore_dialog_widget.h"
#include "platform/shell_ui/qt_folder_browser.h"

namespace qvn {
namespace {

void AddItems(QMenu* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (!item.submenu.empty()) {
      AddItems(menu->addMenu(ToQString(item.text)), item.submenu);
    } else if (item.separator()) {
      menu->addSeparator();
    } else {
      menu->addAction(ToQString(item.text))->setData(item.id);
    }
  }
}

// A dialog whose owner is hidden (the account prompt before the sheet is
// shown) stands in the middle of the screen rather than of the hidden owner.
void CenterIfOwnerHidden(QWidget* dialog, const QWidget* owner) {
  if (owner->isVisible()) return;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  dialog->adjustSize();
  QRect frame = dialog->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  dialog->move(frame.topLeft());
}

}  // namespace

SheetWindow::SheetWindow(CMOXLSheet* sheet, Volumes* volumes, UiPoster* poster)
    : sheet_(sheet), volumes_(volumes), poster_(poster) {
  setWindowTitle(ToQString(kSheetCaption));
  setWindowIcon(ResourceIcon(kAppIcon));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  general_ = new GeneralPageWidget(&sheet->m_settingPage, tabs_);
  source_ = new SourcePageWidget(&sheet->m_sourcePage, tabs_);
  destination_ = new DestPageWidget(&sheet->m_destPage, tabs_);
  about_ = new AboutPageWidget(tabs_);
  tabs_->addTab(general_, ResourceIcon(kPageIcons[kGeneralPage]), QStringLiteral("General"));
  tabs_->addTab(source_, ResourceIcon(kPageIcons[kSourcePage]), QStringLiteral("Source"));
  tabs_->addTab(destination_, ResourceIcon(kPageIcons[kDestinationPage]),
                QStringLiteral("Destination"));
  tabs_->addTab(about_, ResourceIcon(kPageIcons[kAboutPage]), QStringLiteral("About"));
  layout->addWidget(tabs_);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  help_ = buttons->addButton(QStringLiteral("Help"), QDialogButtonBox::HelpRole);
  ok_->setDefault(true);
  layout->addWidget(buttons);

  connect(ok_, &QPushButton::clicked, this, [this] { sheet_->PressOk(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { sheet_->PressCancel(); });
  connect(help_, &QPushButton::clicked, this, [this] { sheet_->PressHelp(); });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (selecting_) return;
    // The current page stays in view until it lets go (its prompt shows over
    // it); the sheet then shows the page it changed to.
    SetActivePage(sheet_->active_page());
    (void)sheet_->SelectPage(index);
  });
  connect(&timer_, &QTimer::timeout, this, [this] { sheet_->OnTimer(); });
}

SheetWindow::~SheetWindow() {
  // Removing the tabs must not reach the sheet.
  disconnect(tabs_, nullptr, this, nullptr);
  timer_.stop();
}

PageView* SheetWindow::PageWindow(int index) {
  switch (index) {
    case kGeneralPage:
      return general_;
    case kSourcePage:
      return source_;
    case kDestinationPage:
      return destination_;
    default:
      return about_;
  }
}

void SheetWindow::SetActivePage(int index) {
  selecting_ = true;
  tabs_->setCurrentIndex(index);
  selecting_ = false;
}

void SheetWindow::ShowWindow(bool show) {
  if (!show) {
    hide();
    return;
  }
  showNormal();
}

void SheetWindow::SendToBottom() { lower(); }

void SheetWindow::BringToTop() {
  if (!isVisible()) return;
  raise();
  activateWindow();
}

Rect SheetWindow::GetWindowRect() {
  const QRect r = frameGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

void SheetWindow::MoveWindow(int left, int top) { move(left, top); }

Point SheetWindow::GetCursorPos() {
  const QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

uint32_t SheetWindow::TrackPopupMenu(const std::vector<MenuItem>& menu, Point at) {
  QMenu popup(this);
  AddItems(&popup, menu);
  const QAction* chosen = popup.exec(QPoint(at.x, at.y));
  return chosen != nullptr ? chosen->data().toUInt() : 0;
}

void SheetWindow::PostCommand(uint32_t id) {
  QMetaObject::invokeMethod(
      this, [this, id] { sheet_->OnCommand(id); }, Qt::QueuedConnection);
}

void SheetWindow::StartTimer(uint32_t milliseconds) {
  timer_.start(static_cast<int>(milliseconds));
}

void SheetWindow::EndSheet() {
  timer_.stop();
  hide();
  // Before the program's loop runs this does nothing; the start-up routine
  // then sees the sheet ended and does not enter the loop.
  QCoreApplication::quit();
}

int SheetWindow::RunAccountDialog(CChgAccountDlg* dialog) {
  AccountDialogWidget window(dialog, this);
  CenterIfOwnerHidden(&window, this);
  return window.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

int SheetWindow::RunBackupNowDialog(CBackupNowDlg* dialog) {
  BackupNowDialogWidget window(dialog, this);
  return window.RunModal();
}

int SheetWindow::RunGenVhdFileDialog(CGenVHDFileDlg* dialog) {
  GenVhdFileDialogWidget window(dialog, this);
  CenterIfOwnerHidden(&window, this);
  return window.RunModal();
}

int SheetWindow::RunRestoreDialog(CRestoreVolDlg* dialog) {
  RestoreDialogWidget window(dialog, volumes_, poster_, this);
  CenterIfOwnerHidden(&window, this);
  return window.RunModal();
}

platform::HWND SheetWindow::WindowHandle() { return platform::WindowHandle(this); }

void SheetWindow::ShowMessage(std::u16string_view text) { ShowClientMessage(this, text); }

int SheetWindow::AskYesNo(std::u16string_view text) { return AskClientQuestion(this, text); }

void SheetWindow::reject() { sheet_->PressCancel(); }

void SheetWindow::accept() { sheet_->PressOk(); }

void SheetWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  sheet_->PressCancel();
}

}  // namespace qvn
