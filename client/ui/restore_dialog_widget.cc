/*
 * Shows the restore dialog for CRestoreVolDlg, which makes the decisions. A RestorePanel presents
 * the rows and reports a changed destination; buttons and timer ticks go straight to the
 * presenter. Refresh brings back the title, the status and the enabled state. Cancel, Esc and the
 * close box all end in OnCancel.
 */
#include "client/ui/restore_dialog_widget.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/widgets/qt_shared.h"
#include "platform/clock.h"

namespace qvn {

RestoreDialogWidget::RestoreDialogWidget(CRestoreVolDlg* dialog, Volumes* volumes, UiPoster* poster,
                                         QWidget* owner)
    : CommandDialogWidget<RestoreDialogView>(owner), dialog_(dialog) {
  setWindowIcon(ProgramIcon());
  auto* layout = new QVBoxLayout(this);
  // The columns are the mode's: the presenter sets them before the window.
  const int columns =
      dialog_->m_mode == kModeSystemRecovery ? kSourceSizeColumn + 1 : kRestoreColumnCount;
  // The panel gets the address of the presenter's rows, not a copy, so the presenter must outlive
  // this window.
  panel_ = new RestorePanel(
      &dialog_->controls().rows, columns, volumes, poster,
      [this](int row, int column) { dialog_->OnDestinationChanged(row, column); }, this);
  layout->addWidget(panel_, 1);
  auto* buttons = new QHBoxLayout;
  select_ = new QPushButton(QStringLiteral("Select..."), this);
  restore_ = new QPushButton(QStringLiteral("Restore"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Push buttons in a QDialog are auto-default, so Enter would press the one with the focus. With
  // that off, Enter on Restore presses Cancel, the default; Space still presses Restore.
  for (QPushButton* b : {select_, restore_}) b->setAutoDefault(false);
  cancel_->setDefault(true);
  buttons->addWidget(select_);
  buttons->addStretch(1);
  buttons->addWidget(restore_);
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(select_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedSelect(); });
  connect(restore_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedRestore(); });
  connect(cancel_, &QPushButton::clicked, this, &RestoreDialogWidget::reject);
  connect(&timer_, &QTimer::timeout, this, [this] { dialog_->OnTimer(); });
  dialog_->OnInitDialog(this);
}

RestoreDialogWidget::~RestoreDialogWidget() { timer_.stop(); }

void RestoreDialogWidget::Refresh() {
  const CRestoreVolDlg::Controls& c = dialog_->controls();
  setWindowTitle(ToQString(c.title));
  panel_->Show(c.status);
  setEnabled(c.enabled);
}

void RestoreDialogWidget::EnableWindow(bool enable) { setEnabled(enable); }

void RestoreDialogWidget::StartTimer(uint32_t milliseconds) {
  timer_.start(static_cast<int>(platform::TimerInterval(milliseconds)));
}

// The caller gets no ownership and must lock the pointer before each use.
std::weak_ptr<ProgressView> RestoreDialogWidget::Progress() { return panel_->Progress(); }

int RestoreDialogWidget::RunRebootDialog(CRebootDlg* dialog) {
  // Lives on the stack, so it is gone before its parent could delete it. RunModal runs an event
  // loop, in which this dialog's own timer keeps ticking.
  RebootDialogWidget window(dialog, this);
  return window.RunModal();
}

void RestoreDialogWidget::reject() { dialog_->OnCancel(); }

void RestoreDialogWidget::closeEvent(QCloseEvent* event) {
  // A disabled dialog still takes the close box: the presenter decides.
  event->ignore();
  dialog_->OnCancel();
}

}  // namespace qvn
