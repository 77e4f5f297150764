/*
 * Builds three modal Qt dialogs and leaves every decision to the presenter behind each. A
 * constructor creates the controls, connects them and, as its last step, hands the window to the
 * presenter's OnInitDialog as its view. The backup name typed goes into the presenter's
 * controls(), and Refresh copies values from there to the edits. The accept and reject overrides
 * do not close the window themselves: they call OnOK or OnCancel, and the run ends when EndDialog
 * is called on the view, which also sets what RunModal returns.
 */
#include "client/ui/command_dialog_widgets.h"

#include <QCursor>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/account_dialog_widget.h"
#include "client/ui/qt_support.h"
#include "platform/shell_ui/qt_folder_browser.h"

namespace qvn {
namespace {

// OK (the default button) and Cancel at the foot of |layout|: the window's
// accept and reject, which its presenter answers.
void AddOkCancel(QDialog* window, QVBoxLayout* layout, QPushButton** ok, QPushButton** cancel) {
  auto* buttons = new QDialogButtonBox(window);
  *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  (*ok)->setDefault(true);
  layout->addWidget(buttons);
  // accept and reject are virtual, so these pointers reach the overrides of the dialog passed in,
  // although only a QDialog is known here.
  QObject::connect(*ok, &QPushButton::clicked, window, &QDialog::accept);
  QObject::connect(*cancel, &QPushButton::clicked, window, &QDialog::reject);
}

}  // namespace

BackupNowDialogWidget::BackupNowDialogWidget(CBackupNowDlg* dialog, QWidget* owner)
    : CommandDialogWidget<DialogView>(owner), dialog_(dialog) {
  setWindowTitle(QStringLiteral("Input Backup Name"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("Backup Name"), this);
  auto* row = new QGridLayout(group);
  name_ = new QLineEdit(group);
  name_->setMinimumWidth(240);
  row->addWidget(new QLabel(QStringLiteral("Backup Name:"), group), 0, 0);
  row->addWidget(name_, 0, 1);
  layout->addWidget(group);
  AddOkCancel(this, layout, &ok_, &cancel_);
  // textEdited follows the user's edits but not setText, so Refresh does not write back into the
  // controls.
  connect(name_, &QLineEdit::textEdited, this,
          [this](const QString& text) { dialog_->controls().name = FromQString(text); });
  // Stays last: the view's methods use the widgets created above, and Refresh would follow an
  // unset name_ if the presenter called it earlier.
  dialog_->OnInitDialog(this);
}

void BackupNowDialogWidget::Refresh() { name_->setText(ToQString(dialog_->controls().name)); }

// QDialog::accept is left out on purpose of the result: it would hide the window at once, with
// result_ still IDCANCEL and the presenter unable to keep it open.
void BackupNowDialogWidget::accept() { dialog_->OnOK(); }

void BackupNowDialogWidget::reject() { dialog_->OnCancel(); }

GenVhdFileDialogWidget::GenVhdFileDialogWidget(CGenVHDFileDlg* dialog, QWidget* owner)
    : CommandDialogWidget<DialogView>(owner), dialog_(dialog) {
  setWindowTitle(QStringLiteral("Input path for generated VHD file"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("Input path"), this);
  auto* row = new QGridLayout(group);
  path_ = new QLineEdit(group);
  path_->setEnabled(false);  // chosen with "Browse..." only
  path_->setMinimumWidth(280);
  browse_ = new QPushButton(QStringLiteral("Browse..."), group);
  row->addWidget(new QLabel(QStringLiteral("Path:"), group), 0, 0);
  row->addWidget(path_, 0, 1);
  row->addWidget(browse_, 0, 2);
  layout->addWidget(group);
  AddOkCancel(this, layout, &ok_, &cancel_);
  connect(browse_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedBrowse(); });
  dialog_->OnInitDialog(this);
}

void GenVhdFileDialogWidget::Refresh() { path_->setText(ToQString(dialog_->controls().path)); }

void GenVhdFileDialogWidget::accept() { dialog_->OnOK(); }

void GenVhdFileDialogWidget::reject() { dialog_->OnCancel(); }

RebootDialogWidget::RebootDialogWidget(CRebootDlg* dialog, QWidget* owner)
    : CommandDialogWidget<WorkerDialogView>(owner), dialog_(dialog) {
  setWindowTitle(QStringLiteral("Reboot system"));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(ToQString(kRebootDialogText), this);
  text->setWordWrap(true);
  text->setMinimumWidth(360);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(this);
  reboot_ = buttons->addButton(QStringLiteral("Reboot"), QDialogButtonBox::AcceptRole);
  // ActionRole neither accepts nor rejects, so a click only reaches OnBnClickedMakeCd and the
  // window stays until the presenter ends it.
  make_cd_ = buttons->addButton(QStringLiteral("Make CD"), QDialogButtonBox::ActionRole);
  cancel_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  reboot_->setDefault(true);
  layout->addWidget(buttons);
  connect(reboot_, &QPushButton::clicked, this, &RebootDialogWidget::accept);
  connect(cancel_, &QPushButton::clicked, this, &RebootDialogWidget::reject);
  connect(make_cd_, &QPushButton::clicked, this, [this] { dialog_->OnBnClickedMakeCd(); });
  connect(&timer_, &QTimer::timeout, this, [this] { dialog_->OnTimer(); });
  dialog_->OnInitDialog(this);
}

void RebootDialogWidget::EnableWindow(bool enable) { setEnabled(enable); }

void RebootDialogWidget::StartTimer(uint32_t milliseconds) {
  // The timer is not single-shot: OnTimer comes at each interval while an event loop runs, and
  // another StartTimer restarts it with the new interval.
  timer_.start(static_cast<int>(milliseconds));
}

void RebootDialogWidget::accept() { dialog_->OnOK(); }

void RebootDialogWidget::reject() { dialog_->OnCancel(); }

}  // namespace qvn
