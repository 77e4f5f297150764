// The in-place volume list of both clients' restore dialogs: CMOXLListCtrl, a
// report list (QTreeWidget) whose "Destination Volume" column is chosen from
// a drop-down of the computer's volumes, CComboInListView, that opens over
// the clicked cell (doc/recovery-client.md). Library qvn_client_list: Qt
// widgets over qvn_client_core only, so the recovery client links it too.
//
// A dialog makes the list, sets its columns and check boxes, fills the rows
// and sets a destination handler; a destination the user chose is in the
// cell when the handler (the platform's WM_DEST_CHANGED, a direct call here)
// runs with the row and column 2.
//
// What Qt 6.4 does that the platform's controls do not, and how the combo
// keeps the platform's behaviour:
// - the combo loses the focus to its own popup while the popup opens: the
//   edit ends once, when the popup closes or on a focus-out while it is
//   closed, never on the popup's own focus-out;
// - Esc in the open popup is taken by the popup and never reaches the
//   combo: the popup's keys are filtered, so that Esc cancels instead of
//   taking the highlighted entry when the popup closes;
// - the popup closes before its chosen entry becomes current: the end of the
//   edit waits until the choice has been made;
// - findText("") finds row 0: an empty cell preselects nothing;
// - Return and Esc in a closed combo would go on to the dialog's default and
//   cancel buttons: the combo takes them;
// - a popup opened on a mouse press closes on that click's release (on X11):
//   a click opens the drop-down part when it is released.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <optional>

#include "client/core/client_seams.h"

namespace qvn {

class CComboInListView;

class CMOXLListCtrl : public QTreeWidget {
 public:
  // |volumes| gives the drop-down's entries (DestinationEntries); it must
  // outlive the list.
  CMOXLListCtrl(Volumes* volumes, QWidget* parent = nullptr);

  // Called after a destination cell was set: (row, column).
  void SetDestinationChangedHandler(std::function<void(int row, int column)> handler) {
    on_destination_changed_ = std::move(handler);
  }

  // Opens the combo over (row, column) with |entries| and shows its
  // drop-down part (with |popup| false: once the click that opened it has
  // been released); null, and nothing made, when the row does not exist.
  CComboInListView* ShowInPlaceCombo(int column, int row, const QStringList& entries,
                                     bool popup = true);

  // The combo's end-of-edit notification: a text sets the cell and calls the
  // destination handler; none (the edit was cancelled) changes nothing.
  void OnEndLabelEdit(int row, int column, const std::optional<QString>& text);

  // The open combo, or null (for tests; the list keeps no other pointer to it).
  [[nodiscard]] CComboInListView* OpenCombo() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Volumes* volumes_;
  // The combo a press opened, whose drop-down part waits for the release.
  QPointer<CComboInListView> pending_popup_;
  std::function<void(int, int)> on_destination_changed_;
};

// The widest entry's text width plus 6 pixels in |combo|'s font; 0 without entries.
[[nodiscard]] int GetComboDropWidth(const QComboBox& combo, const QStringList& entries);

class CComboInListView : public QComboBox {
 public:
  // Made by CMOXLListCtrl::ShowInPlaceCombo only, as a child of the list's
  // viewport; it deletes itself when its edit has ended.
  CComboInListView(int row, int column, const QStringList& entries, CMOXLListCtrl* list);

  void showPopup() override;
  void hidePopup() override;

  [[nodiscard]] int row() const { return row_; }
  [[nodiscard]] int column() const { return column_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The focus goes to the list; the edit ends.
  void LeaveToList();
  // The platform's kill-focus: reports a selected entry (its text, or none
  // when cancelled) and closes the combo. Once.
  void EndEdit();

  int row_;
  int column_;
  QStringList entries_;
  bool cancelled_ = false;
  bool popup_open_ = false;
  bool ended_ = false;
  CMOXLListCtrl* list_;
};

}  // namespace qvn
