#include "client/widgets/in_place_list.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <string>

#include "client/core/in_place_list.h"
#include "client/widgets/qt_shared.h"

namespace qvn {
namespace {

// Rows the drop-down shows at once below the cell (the platform's combo
// covers the cell and ten more row heights).
constexpr int kDropRows = 10;

}  // namespace

CMOXLListCtrl::CMOXLListCtrl(Volumes* volumes, QWidget* parent)
    : QTreeWidget(parent), volumes_(volumes) {
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAllColumnsShowFocus(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void CMOXLListCtrl::mousePressEvent(QMouseEvent* event) {
  // Taking the focus ends a combo that is still open.
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  const QPoint at = event->position().toPoint();
  const int column = columnAt(at.x());
  if (column != kDestinationColumn) {
    QTreeWidget::mousePressEvent(event);
    return;
  }
  QTreeWidget::mousePressEvent(event);  // the selection first
  const QModelIndex index = indexAt(at);
  const int row = index.isValid() && !index.parent().isValid() ? index.row() : -1;
  QStringList entries;
  for (const std::u16string& entry : DestinationEntries(*volumes_)) entries << ToQString(entry);
  pending_popup_ = ShowInPlaceCombo(kDestinationColumn, row, entries, /*popup=*/false);
  if (QTreeWidgetItem* item = topLevelItem(row)) viewport()->update(visualItemRect(item));
}

void CMOXLListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  QTreeWidget::mouseReleaseEvent(event);
  // Shown at the press, the popup would take this release as a click
  // outside it and close at once.
  if (CComboInListView* combo = pending_popup_.data()) {
    pending_popup_ = nullptr;
    combo->showPopup();
  }
}

CComboInListView* CMOXLListCtrl::ShowInPlaceCombo(int column, int row, const QStringList& entries,
                                                  bool popup) {
  QTreeWidgetItem* item = row >= 0 ? topLevelItem(row) : nullptr;
  if (item == nullptr) return nullptr;
  const QString current = item->text(column);
  scrollToItem(item);
  QRect cell = visualRect(indexFromItem(item, column));
  const QRect client = viewport()->rect();
  if (cell.left() < 0 || cell.left() > client.right()) {
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + cell.left());
    cell = visualRect(indexFromItem(item, column));
    cell.moveLeft(0);
  }
  const int right = std::min(cell.left() + columnWidth(column), client.right() + 1);

  auto* combo = new CComboInListView(row, column, entries, this);
  combo->setGeometry(cell.left(), cell.top(), std::max(right - cell.left(), 1), cell.height());
  combo->setMaxVisibleItems(kDropRows);
  combo->view()->setMinimumWidth(GetComboDropWidth(*combo, entries));
  // The first entry that begins with the cell's text, without regard to
  // case; an empty cell selects nothing (findText("") would find entry 0).
  combo->setCurrentIndex(current.isEmpty() ? -1 : combo->findText(current, Qt::MatchStartsWith));
  combo->show();
  combo->setFocus(Qt::OtherFocusReason);
  if (popup) combo->showPopup();
  return combo;
}

void CMOXLListCtrl::OnEndLabelEdit(int row, int column, const std::optional<QString>& text) {
  if (!text) return;
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr) return;
  item->setText(column, *text);
  if (on_destination_changed_) on_destination_changed_(row, column);
}

CComboInListView* CMOXLListCtrl::OpenCombo() const {
  for (CComboInListView* combo :
       viewport()->findChildren<CComboInListView*>(Qt::FindDirectChildrenOnly)) {
    if (combo->isVisible()) return combo;
  }
  return nullptr;
}

int GetComboDropWidth(const QComboBox& combo, const QStringList& entries) {
  if (entries.isEmpty()) return 0;
  const QFontMetrics metrics(combo.font());
  int widest = 0;
  for (const QString& entry : entries) widest = std::max(widest, metrics.horizontalAdvance(entry));
  return widest + 6;
}

CComboInListView::CComboInListView(int row, int column, const QStringList& entries,
                                   CMOXLListCtrl* list)
    : QComboBox(list->viewport()), row_(row), column_(column), entries_(entries), list_(list) {
  setObjectName(QStringLiteral("in_place_combo"));
  setFont(list->font());
  setEditable(false);
  addItems(entries_);  // in their order: C: to Z:
  setCurrentIndex(-1);
  setFocusPolicy(Qt::StrongFocus);
  // The popup's keys are seen before the popup handles them; its hiding too,
  // however it closes.
  view()->installEventFilter(this);
  if (QWidget* container = view()->parentWidget()) container->installEventFilter(this);
}

void CComboInListView::showPopup() {
  if (ended_) return;
  popup_open_ = true;  // before the focus-out that opening brings
  QComboBox::showPopup();
  // An empty combo shows no popup.
  if (QWidget* container = view()->parentWidget();
      container == nullptr || !container->isVisible()) {
    popup_open_ = false;
  }
}

void CComboInListView::hidePopup() {
  QComboBox::hidePopup();
  if (!popup_open_) return;
  popup_open_ = false;
  // The popup closes before the entry chosen in it becomes current: the
  // edit ends once that has happened.
  QMetaObject::invokeMethod(
      this, [this] { LeaveToList(); }, Qt::QueuedConnection);
}

bool CComboInListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    cancelled_ = true;
  }
  if (watched == view()->parentWidget() && event->type() == QEvent::Hide && popup_open_) {
    popup_open_ = false;
    QMetaObject::invokeMethod(
        this, [this] { LeaveToList(); }, Qt::QueuedConnection);
  }
  return QComboBox::eventFilter(watched, event);
}

void CComboInListView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      cancelled_ = true;
      [[fallthrough]];
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Taken here: the dialog never sees them as its cancel or default button.
      event->accept();
      LeaveToList();
      return;
    default:
      QComboBox::keyPressEvent(event);
  }
}

void CComboInListView::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  if (popup_open_ || event->reason() == Qt::PopupFocusReason) return;
  EndEdit();
}

void CComboInListView::LeaveToList() {
  if (ended_) return;
  list_->setFocus(Qt::OtherFocusReason);
  EndEdit();
}

void CComboInListView::EndEdit() {
  if (ended_) return;
  ended_ = true;
  const int index = currentIndex();
  const QString text = currentText();
  hide();
  if (index != -1) {
    list_->OnEndLabelEdit(row_, column_, cancelled_ ? std::nullopt : std::optional<QString>(text));
  }
  deleteLater();
}

}  // namespace qvn
