#include "client/widgets/restore_panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "client/core/in_place_list.h"
#include "client/core/ui_call.h"
#include "client/widgets/qt_shared.h"

namespace qvn {
namespace {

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
constexpr Column kColumns[kRestoreColumnCount] = {
    {"Source", 60}, {"Size", 60}, {"Destination Volume", 110}, {"Size", 60}, {"Used Space", 80}};

}  // namespace

// The progress bar as the restore worker drives it: each step waits until
// the user-interface thread has shown it.
class RestorePanel::BarProgress : public ProgressView {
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

RestorePanel::RestorePanel(std::vector<RestoreListRow>* rows, int columns, Volumes* volumes,
                           UiPoster* poster,
                           std::function<void(int row, int column)> destination_changed,
                           QWidget* parent)
    : QWidget(parent), rows_(rows), columns_(std::clamp(columns, 1, int{kRestoreColumnCount})) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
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
  list_->setColumnCount(columns_);
  QStringList headings;
  for (int i = 0; i < columns_; ++i) headings << QString::fromLatin1(kColumns[i].heading);
  list_->setHeaderLabels(headings);
  // The platform's widths at an average character of 5 pixels, in this font.
  const int character = std::max(5, list_->fontMetrics().averageCharWidth());
  for (int i = 0; i < columns_; ++i) list_->setColumnWidth(i, kColumns[i].width * character / 5);
  list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list_->setMinimumHeight(list_->fontMetrics().height() * 8);
  list_->setMinimumWidth(list_->header()->length() + 8);
  layout->addWidget(list_, 1);

  status_ = new QLabel(this);
  layout->addWidget(status_);
  progress_bar_ = new QProgressBar(this);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  layout->addWidget(progress_bar_);

  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (refreshing_ || column != 0) return;
    const int row = list_->indexOfTopLevelItem(item);
    if (row >= 0 && static_cast<size_t>(row) < rows_->size()) {
      (*rows_)[static_cast<size_t>(row)].checked = item->checkState(0) == Qt::Checked;
    }
  });
  list_->SetDestinationChangedHandler(
      [this, changed = std::move(destination_changed)](int row, int column) {
        if (row < 0 || static_cast<size_t>(row) >= rows_->size()) return;
        (*rows_)[static_cast<size_t>(row)].text[static_cast<size_t>(column)] =
            FromQString(list_->topLevelItem(row)->text(column));
        changed(row, column);
      });
  progress_ = std::make_shared<BarProgress>(progress_bar_, poster);
}

std::weak_ptr<ProgressView> RestorePanel::Progress() const { return progress_; }

void RestorePanel::Show(const std::u16string& status) {
  refreshing_ = true;
  if (list_->topLevelItemCount() != static_cast<int>(rows_->size())) {
    list_->clear();
    for (size_t i = 0; i < rows_->size(); ++i) new QTreeWidgetItem(list_);
  }
  for (size_t i = 0; i < rows_->size(); ++i) {
    const RestoreListRow& row = (*rows_)[i];
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(i));
    for (int column = 0; column < columns_; ++column) {
      const QString text = ToQString(row.text[static_cast<size_t>(column)]);
      if (item->text(column) != text) item->setText(column, text);
    }
    const Qt::CheckState state = row.checked ? Qt::Checked : Qt::Unchecked;
    if (item->data(0, Qt::CheckStateRole).isNull() || item->checkState(0) != state) {
      item->setCheckState(0, state);
    }
  }
  status_->setText(ToQString(status));
  refreshing_ = false;
}

}  // namespace qvn
