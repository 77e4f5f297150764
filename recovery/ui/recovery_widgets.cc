#include "recovery/ui/recovery_widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/core/in_place_list.h"
#include "client/core/ui_call.h"
#include "client/widgets/qt_shared.h"
#include "platform/clock.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "recovery/ui/map_dialog_widget.h"

namespace qvn {

void ShowRecoveryMessage(QWidget* owner, std::u16string_view text) {
  QMessageBox box(QMessageBox::NoIcon, ToQString(kRecoveryAppName), ToQString(text),
                  QMessageBox::Ok, owner);
  box.exec();
}

int AskRecoveryQuestion(QWidget* owner, std::u16string_view text) {
  QMessageBox box(QMessageBox::NoIcon, ToQString(kRecoveryAppName), ToQString(text),
                  QMessageBox::Yes | QMessageBox::No, owner);
  return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
}

void ShowRecoveryAbout(QWidget* owner) {
  QDialog about(owner);
  about.setWindowTitle(QStringLiteral("About QVNDRClient"));
  auto* layout = new QGridLayout(&about);
  auto* icon = new QLabel(&about);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  layout->addWidget(new QLabel(QStringLiteral("QVNDRClient Version 1.0"), &about), 0, 1);
  layout->addWidget(new QLabel(QStringLiteral("Quorvane recovery client"), &about), 1, 1);
  auto* ok = new QPushButton(QStringLiteral("OK"), &about);
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
  layout->addWidget(ok, 0, 2);
  about.exec();
}

RecoveryDialogWidget::RecoveryDialogWidget(CQVNDRClientDlg* dialog, Volumes* volumes,
                                           UiPoster* poster)
    : dialog_(dialog) {
  setWindowIcon(ProgramIcon());
  // Caption and system menu, no minimise box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);

  panel_ = new RestorePanel(
      &dialog_->controls().rows, kRecoveryColumnCount, volumes, poster,
      [this](int row, int column) {
        dialog_->OnDestinationChanged(row, column);
        Refresh();
      },
      this);
  list_ = panel_->list_;
  status_ = panel_->status_;
  progress_bar_ = panel_->progress_bar_;
  layout->addWidget(panel_, 1);

  auto* buttons = new QHBoxLayout;
  select_ = new QPushButton(QStringLiteral("Select..."), this);
  map_ = new QPushButton(QStringLiteral("Map"), this);
  reboot_ = new QCheckBox(QStringLiteral("Reboot when finish"), this);
  restore_ = new QPushButton(QStringLiteral("Restore"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  for (QPushButton* b : {select_, map_, restore_}) b->setAutoDefault(false);
  cancel_->setDefault(true);
  buttons->addWidget(select_);
  buttons->addWidget(map_);
  buttons->addSpacing(12);
  buttons->addWidget(reboot_);
  buttons->addStretch(1);
  buttons->addWidget(restore_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  setMinimumWidth(list_->header()->length() + 40);

  connect(restore_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedRestore(); });
  connect(select_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedSelect(); });
  connect(map_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedMap(); });
  connect(cancel_, &QPushButton::clicked, this, &RecoveryDialogWidget::reject);
  connect(reboot_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) dialog_->controls().reboot = on;
  });
  connect(&timer_, &QTimer::timeout, this, [this] { dialog_->OnTimer(); });
  dialog_->OnInitDialog(this);
}

RecoveryDialogWidget::~RecoveryDialogWidget() { timer_.stop(); }

void RecoveryDialogWidget::Refresh() {
  refreshing_ = true;
  const CQVNDRClientDlg::Controls& c = dialog_->controls();
  setWindowTitle(ToQString(c.title));
  panel_->Show(c.status);
  reboot_->setChecked(c.reboot);
  setEnabled(c.enabled);
  refreshing_ = false;
}

void RecoveryDialogWidget::ShowMessage(std::u16string_view text) {
  ShowRecoveryMessage(this, text);
}

int RecoveryDialogWidget::Ask(std::u16string_view text) { return AskRecoveryQuestion(this, text); }

void RecoveryDialogWidget::PostAutoStart() {
  QMetaObject::invokeMethod(
      this, [this] { dialog_->OnAutoStart(); }, Qt::QueuedConnection);
}

void RecoveryDialogWidget::PostRestore() {
  QMetaObject::invokeMethod(
      this, [this] { dialog_->OnBnClickedRestore(); }, Qt::QueuedConnection);
}

int RecoveryDialogWidget::RunAutoStart(CAutoStartDlg* dialog) {
  AutoStartWidget window(dialog, this);
  auto_start_ = &window;
  dialog->SetView(&window);
  const int result = window.exec();
  dialog->SetView(nullptr);
  auto_start_ = nullptr;
  return result == QDialog::Accepted ? IDOK : IDCANCEL;
}

int RecoveryDialogWidget::RunMapDialog(CMapDlg* dialog) {
  MapDialogWidget window(dialog, this);
  map_dialog_ = &window;
  const int result = window.exec();
  map_dialog_ = nullptr;
  return result == QDialog::Accepted ? IDOK : IDCANCEL;
}

Point RecoveryDialogWidget::GetCursorPos() {
  const QPoint p = QCursor::pos();
  return {p.x(), p.y()};
}

platform::HWND RecoveryDialogWidget::WindowHandle() { return platform::WindowHandle(this); }

void RecoveryDialogWidget::StartTimer(uint32_t milliseconds) {
  timer_.start(static_cast<int>(platform::TimerInterval(milliseconds)));
}

void RecoveryDialogWidget::EndDialog(int result) { done(result == IDOK ? Accepted : Rejected); }

std::weak_ptr<ProgressView> RecoveryDialogWidget::Progress() { return panel_->Progress(); }

void RecoveryDialogWidget::reject() { dialog_->OnCancel(); }

void RecoveryDialogWidget::closeEvent(QCloseEvent* event) {
  // A disabled dialog still takes the close box: the presenter decides.
  event->ignore();
  dialog_->OnCancel();
}

void RecoveryDialogWidget::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* about = menu.addAction(ToQString(kAboutItemText));
  if (menu.exec(event->globalPos()) == about) ShowRecoveryAbout(this);
}

AutoStartWidget::AutoStartWidget(CAutoStartDlg* dialog, QWidget* owner)
    : QDialog(owner), dialog_(dialog) {
  setWindowTitle(ToQString(kAutoStartCaption));
  // A caption without system menu or close box.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setMinimumWidth(text_->fontMetrics().horizontalAdvance(
      QStringLiteral("Restore will be started automatically after 30 seconds.  ")));
  layout->addWidget(text_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setDefault(true);
  row->addWidget(cancel_);
  row->addStretch(1);
  layout->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void AutoStartWidget::Refresh() { text_->setText(ToQString(dialog_->controls().text)); }

void AutoStartWidget::PostOk() {
  QMetaObject::invokeMethod(
      this, [this] { accept(); }, Qt::QueuedConnection);
}

}  // namespace qvn
