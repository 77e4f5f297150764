// The account dialog's window over CChgAccountDlg (client/core/account_dialog.h).
#pragma once

#include <QDialog>

#include "client/core/account_dialog.h"

class QLineEdit;

namespace qvn {

class AccountDialogWidget : public QDialog, public AccountDialogView {
 public:
  AccountDialogWidget(CChgAccountDlg* dialog, QWidget* owner);

  void Refresh() override;
  void FocusPassword() override;
  void EndDialog(int result) override;
  void ShowMessage(std::u16string_view text) override;

  void accept() override;  // OK, Enter
  void reject() override;  // Cancel, Esc, the close box

  QLineEdit* user_;
  QLineEdit* password_;

 private:
  CChgAccountDlg* dialog_;
};

// A message box of the client: caption QVNClient, no icon, OK.
void ShowClientMessage(QWidget* owner, std::u16string_view text);
// A question of the client: caption QVNClient, no icon, Yes and No; IDYES or
// IDNO (also for Esc and the close box).
int AskClientQuestion(QWidget* owner, std::u16string_view text);

}  // namespace qvn
