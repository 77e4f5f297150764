#include "client/core/account_dialog.h"

#include <algorithm>

namespace qvn {

void WipeText(std::u16string* text) {
  std::fill(text->begin(), text->end(), u'\0');
  text->clear();
}

CChgAccountDlg::~CChgAccountDlg() {
  WipeText(&m_strPassword);
  WipeText(&controls_.password);
}

void CChgAccountDlg::DoDataExchange(bool save) {
  if (save) {
    // Cut as the fields are limited, so that the account proven is the one
    // the settings keep.
    m_strUser = controls_.user.substr(0, kAccountFieldChars);
    WipeText(&m_strPassword);
    m_strPassword = controls_.password.substr(0, kAccountFieldChars);
  } else {
    controls_.user = m_strUser.substr(0, kAccountFieldChars);
    controls_.password = m_strPassword.substr(0, kAccountFieldChars);
  }
}

void CChgAccountDlg::OnInitDialog(AccountDialogView* view) {
  view_ = view;
  DoDataExchange(false);
  controls_.user_enabled = m_nMode != 1;
  view_->Refresh();
}

void CChgAccountDlg::OnOK() {
  DoDataExchange(true);
  ++m_nTries;
  // The backup run's logon: the user text whole, an empty domain.
  if (logon_->Logon(m_strUser, m_strPassword)) {
    DoDataExchange(true);
    view_->EndDialog(IDOK);
    return;
  }
  view_->ShowMessage(kInvalidAccountText);
  WipeText(&controls_.password);
  view_->Refresh();
  view_->FocusPassword();
  if (m_nTries >= kAccountTries) view_->EndDialog(IDCANCEL);
}

void CChgAccountDlg::OnCancel() { view_->EndDialog(IDCANCEL); }

}  // namespace qvn
