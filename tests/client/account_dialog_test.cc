// The account dialog: three logon tries per use, the message and the emptied
// password field after each failure, the password-only mode, the limits.
#include "client/core/account_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_fakes.h"

namespace qvn {
namespace {

using test::AccountTry;

// Scripted tries run against a fake logon that knows one account, so the dialog's result, counters
// and messages follow from the tries alone.
class AccountDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { logon_.accounts = {{u"backup", u"Secret1"}}; }

  // Each run shares the fixture's view, so its messages and focus state can be read after the
  // dialog has closed.
  int Run(CChgAccountDlg* dialog, const std::vector<AccountTry>& tries) {
    return test::RunAccountScript(dialog, tries, &view_);
  }

  test::FakeLogon logon_;
  test::FakeAccountView view_;
};

TEST_F(AccountDialogTest, TwoWrongPasswordsThenTheRightOne) {
  CChgAccountDlg dialog(&logon_);
  EXPECT_EQ(Run(&dialog, {{u"backup", u"a"}, {u"backup", u"b"}, {u"backup", u"Secret1"}}), IDOK);
  EXPECT_EQ(view_.messages, (std::vector<std::u16string>{u"Invalid User or Password.",
                                                         u"Invalid User or Password."}));
  // The try that succeeds counts too: two failures and the right password make 3.
  EXPECT_EQ(dialog.m_nTries, 3);
  EXPECT_EQ(dialog.m_strUser, u"backup");
  EXPECT_EQ(dialog.m_strPassword, u"Secret1");
}

TEST_F(AccountDialogTest, ThreeFailuresCloseItAsCancelled) {
  CChgAccountDlg dialog(&logon_);
  // The third failure ends in the same IDCANCEL as a cancel by the user; the three messages and
  // three logon calls tell the two apart.
  EXPECT_EQ(Run(&dialog, {{u"backup", u"a"}, {u"backup", u"b"}, {u"backup", u"c"}}), IDCANCEL);
  EXPECT_EQ(view_.messages.size(), 3u);
  EXPECT_EQ(logon_.calls.size(), 3u);
  EXPECT_TRUE(dialog.controls().password.empty()) << "emptied after each failure";
  EXPECT_TRUE(view_.password_focused);
}

TEST_F(AccountDialogTest, CancelTriesNoLogon) {
  CChgAccountDlg dialog(&logon_);
  // The third member of a try is the cancel, so the empty texts before it must never reach the
  // logon.
  EXPECT_EQ(Run(&dialog, {{u"", u"", true}}), IDCANCEL);
  EXPECT_TRUE(logon_.calls.empty());
}

TEST_F(AccountDialogTest, PasswordOnlyModeKeepsTheStoredUser) {
  CChgAccountDlg dialog(&logon_);
  dialog.m_nMode = 1;
  dialog.m_strUser = u"backup";
  // Run directly here to look at the controls before any try is made.
  dialog.OnInitDialog(&view_);
  EXPECT_FALSE(dialog.controls().user_enabled);
  EXPECT_EQ(dialog.controls().user, u"backup");
  // The typed user differs from the stored one, and the logon still receives "backup": this mode
  // takes only the password from the script.
  EXPECT_EQ(Run(&dialog, {{u"intruder", u"Secret1"}}), IDOK);
  EXPECT_EQ(logon_.calls.back().first, u"backup");
}

// An empty user goes to the logon like any other text; both fields keep 127
// characters, so the account proven is the one the settings store.
TEST_F(AccountDialogTest, TextsGoToTheLogonCutToTheStoredLength) {
  CChgAccountDlg dialog(&logon_);
  const std::u16string long_user(140, u'u');
  const std::u16string long_password(140, u'p');
  // The known account has the 127-character texts, so the second try succeeds only if both
  // 140-character entries are cut before the logon sees them.
  logon_.accounts.emplace_back(long_user.substr(0, 127), long_password.substr(0, 127));
  EXPECT_EQ(Run(&dialog, {{u"", u""}, {long_user, long_password}}), IDOK);
  ASSERT_EQ(logon_.calls.size(), 2u);
  EXPECT_EQ(logon_.calls[0].first, u"");
  EXPECT_EQ(logon_.calls[1].first.size(), 127u);
  EXPECT_EQ(logon_.calls[1].second.size(), 127u);
  EXPECT_EQ(dialog.m_strUser.size(), 127u);
  EXPECT_EQ(dialog.m_strPassword.size(), 127u);
}

}  // namespace
}  // namespace qvn
