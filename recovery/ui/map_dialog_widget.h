// Dialog 103 "Map remote shared folder": a thin view over CMapDlg
// (recovery/core/map_dialog.h).
#pragma once

#include <QDialog>

#include "recovery/core/map_dialog.h"

class QLineEdit;
class QPushButton;

namespace qvn {

class MapDialogWidget : public QDialog, public MapDialogView {
 public:
  MapDialogWidget(CMapDlg* dialog, QWidget* owner);

  // MapDialogView.
  void ShowMessage(std::u16string_view text) override;
  void EndDialog(int result) override;

  // OK and Enter go to the presenter, which ends the dialog once Z: works.
  void accept() override;

  QLineEdit* share_;
  QLineEdit* user_;
  QLineEdit* password_;
  QPushButton* ok_;
  QPushButton* cancel_;

 private:
  CMapDlg* dialog_;
};

}  // namespace qvn
