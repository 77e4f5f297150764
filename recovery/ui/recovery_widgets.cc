#include "recovery/ui/recovery_widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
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

namespace qvn {
namespace {

// The desktop client's restore dialog has the same six lines.
constexpr const char* kInstructions[] = {
    "Click on the checkboxes to select the volumes that you would",
    "like to recover (Source Volume).",
    "From the corresponding drop-downs choose the volumes that you",
    "would like to recover to (Destination Volume). All data on the",
    "destination volume will be erased at the start of the recovery",
    "process. Do not select a volume if it has data that is needed.",
};

struct Column {
  const char* heading;
  int width;  // the platform's pixels at its 8-point dialog font
};
constexpr Column kColumns[kRecoveryColumnCount] = {
    {"Source", 60}, {"Size", 60}, {"Destination Volume", 110}, {"Size", 60}, {"Used Space", 80}};

}  // namespace

// The progress bar as the restore worker drives it: each step waits until
// the user-interface thread has shown it.
class RecoveryDialogWidget::BarProgress : public ProgressView {
 public:
  BarProgress(QProgressBar* bar, UiPoster* poster) : bar_(bar), poster_(poster) {}
  void SetRange(int32_t maximum) override {
    CallOnUiThread(*poster_, [this, maximum] { bar_->setRange(0, maximum); });
  }
  void SetPosition(int32_t position) override {
    CallOnUiThread(*poster_, [this, position] { bar_->setValue(position); });
  }

 private:
  QProgressBar* bar_;
  UiPoster* poster_;
};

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

  auto* top = new QHBoxLayout;
  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  for (const char* line : kInstructions)
    lines->addWidget(new QLabel(QString::fromLatin1(line), this));
  top->addLayout(lines, 1);
  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  layout->addLayout(top);

  list_ = new CMOXLListCtrl(volumes, this);
  list_->setColumnCount(kRecoveryColumnCount);
  QStringList headings;
  for (const Column& c : kColumns) headings << QString::fromLatin1(c.heading);
  list_->setHeaderLabels(headings);
  // The platform's widths at an average character of 5 pixels, in this font.
  const int character = std::max(5, list_->fontMetrics().averageCharWidth());
  for (int i = 0; i < kRecoveryColumnCount; ++i) {
    list_->setColumnWidth(i, kColumns[i].width * character / 5);
    list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  list_->setMinimumHeight(list_->fontMetrics().height() * 8);
  layout->addWidget(list_, 1);

  status_ = new QLabel(this);
  layout->addWidget(status_);
  progress_bar_ = new QProgressBar(this);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  layout->addWidget(progress_bar_);

  auto* buttons = new QHBoxLayout;
  select_ = new QPushButton(QStringLiteral("Select..."), this);
  map_ = new QPushButton(QStringLiteral("Map"), this);
  // Choosing another recovery point and connecting a share come with the
  // folder browser; until then the buttons are there, unavailable.
  select_->setEnabled(false);
  map_->setEnabled(false);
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
  connect(cancel_, &QPushButton::clicked, this, &RecoveryDialogWidget::reject);
  connect(reboot_, &QCheckBox::toggled, this, [this](bool on) {
    if (!refreshing_) dialog_->controls().reboot = on;
  });
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (refreshing_ || column != 0) return;
    const int row = list_->indexOfTopLevelItem(item);
    auto& rows = dialog_->controls().rows;
    if (row >= 0 && static_cast<size_t>(row) < rows.size()) {
      rows[static_cast<size_t>(row)].checked = item->checkState(0) == Qt::Checked;
    }
  });
  list_->SetDestinationChangedHandler([this](int row, int column) {
    auto& rows = dialog_->controls().rows;
    if (row < 0 || static_cast<size_t>(row) >= rows.size()) return;
    rows[static_cast<size_t>(row)].text[static_cast<size_t>(column)] =
        FromQString(list_->topLevelItem(row)->text(column));
    dialog_->OnDestinationChanged(row, column);
    Refresh();
  });
  connect(&timer_, &QTimer::timeout, this, [this] { dialog_->OnTimer(); });
  progress_ = std::make_shared<BarProgress>(progress_bar_, poster);
  dialog_->OnInitDialog(this);
}

RecoveryDialogWidget::~RecoveryDialogWidget() { timer_.stop(); }

void RecoveryDialogWidget::Refresh() {
  refreshing_ = true;
  const CQVNDRClientDlg::Controls& c = dialog_->controls();
  setWindowTitle(ToQString(c.title));
  if (list_->topLevelItemCount() != static_cast<int>(c.rows.size())) {
    list_->clear();
    for (size_t i = 0; i < c.rows.size(); ++i) new QTreeWidgetItem(list_);
  }
  for (size_t i = 0; i < c.rows.size(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(i));
    for (int column = 0; column < kRecoveryColumnCount; ++column) {
      const QString text = ToQString(c.rows[i].text[static_cast<size_t>(column)]);
      if (item->text(column) != text) item->setText(column, text);
    }
    const Qt::CheckState state = c.rows[i].checked ? Qt::Checked : Qt::Unchecked;
    if (item->data(0, Qt::CheckStateRole).isNull() || item->checkState(0) != state) {
      item->setCheckState(0, state);
    }
  }
  status_->setText(ToQString(c.status));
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

void RecoveryDialogWidget::StartTimer(uint32_t milliseconds) {
  timer_.start(static_cast<int>(platform::TimerInterval(milliseconds)));
}

void RecoveryDialogWidget::EndDialog(int result) { done(result == IDOK ? Accepted : Rejected); }

std::weak_ptr<ProgressView> RecoveryDialogWidget::Progress() { return progress_; }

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
