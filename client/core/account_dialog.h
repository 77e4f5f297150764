// The account dialog CChgAccountDlg: takes a user name and a password and
// accepts them only when a logon with them succeeds (the backup run's logon,
// engine/backup_logon.h), three tries per use (doc/client.md).
#pragma once

#include <string>
#include <string_view>

#include "client/core/client_seams.h"

namespace qvn {

inline constexpr std::u16string_view kInvalidAccountText = u"Invalid User or Password.";
// Both fields take at most this many characters: what the dialog proves is
// what the settings store (Username and Password keep 127).
inline constexpr size_t kAccountFieldChars = 127;
inline constexpr int kAccountTries = 3;
inline constexpr int IDC_ACCOUNT_USER = 1008;
inline constexpr int IDC_ACCOUNT_PASSWORD = 1009;

// The dialog's window. Its message boxes are owned by it.
class AccountDialogView : public MessageBoxes {
 public:
  virtual void Refresh() = 0;
  virtual void FocusPassword() = 0;
  // Ends the modal run with |result|.
  virtual void EndDialog(int result) = 0;
};

class CChgAccountDlg {
 public:
  struct Controls {
    std::u16string user;      // edit 1008
    std::u16string password;  // edit 1009, characters hidden
    bool user_enabled = true;
  };

  explicit CChgAccountDlg(AccountLogon* logon) : logon_(logon) {}
  ~CChgAccountDlg();
  CChgAccountDlg(const CChgAccountDlg&) = delete;
  CChgAccountDlg& operator=(const CChgAccountDlg&) = delete;

  int m_nMode = 0;   // 0 user and password editable; 1 password only
  int m_nTries = 0;  // logon attempts since construction
  std::u16string m_strUser;
  std::u16string m_strPassword;

  [[nodiscard]] Controls& controls() { return controls_; }
  void OnInitDialog(AccountDialogView* view);
  // OK: one logon try.
  void OnOK();
  // Cancel, Esc or the close box: IDCANCEL without a logon.
  void OnCancel();

 private:
  void DoDataExchange(bool save);

  AccountLogon* logon_;
  AccountDialogView* view_ = nullptr;
  Controls controls_;
};

// Overwrites a text's characters before it is emptied (passwords).
void WipeText(std::u16string* text);

}  // namespace qvn
