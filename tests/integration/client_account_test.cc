// The client's account check through PAM (pam_wrapper with pam_matrix): the
// setup start proves "QVNIT\backup" with the backup run's own logon, stores
// it, and the stored user text and deciphered password log on again as a run
// would; a normal start refused three times ends the client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "cipher/des_cipher.h"
#include "client/core/client_services.h"
#include "client/core/sheet.h"
#include "engine/backup_logon.h"
#include "engine/settings_key.h"
#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "tests/support/client_fakes.h"
#include "tests/support/pam_child.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

constexpr uint32_t kNobody = 65534;

// A sheet whose account dialog logs on through PAM.
struct RealLogonSheet {
  explicit RealLogonSheet(int mode) {
    fakes.volumes.drives[u'C'] = {u"System", uint64_t{1} << 30, uint64_t{2} << 30};
    fakes.volumes.drives[u'D'] = {u"Data", uint64_t{1} << 30, uint64_t{2} << 30};
    ClientServices services = fakes.services();
    services.logon = &logon;
    sheet = std::make_unique<CMOXLSheet>(services);
    sheet->StartMode = mode;
    sheet->SetMainWindow(true);
  }
  test::FakeClientServices fakes;
  BackupAccountLogon logon;
  test::FakeSheetView view;
  std::unique_ptr<CMOXLSheet> sheet;
};

// Runs under pam_wrapper; the password file holds backup:Secret1:quorvane.
TEST(ClientAccountChild, DISABLED_SetupProvesAndStoresTheAccount) {
  {
    RealLogonSheet setup(START_SETUP);
    setup.view.account_tries = {{u"QVNIT\\backup", u"secret1"}, {u"QVNIT\\backup", u"Secret1"}};
    setup.sheet->OnInitDialog(&setup.view);
    EXPECT_TRUE(setup.sheet->ended());
    EXPECT_EQ(setup.view.messages, std::vector<std::u16string>{u"Invalid User or Password."});
  }
  SettingsValues stored;
  ASSERT_EQ(LoadSettingsValues(&stored), platform::ERROR_SUCCESS);
  EXPECT_EQ(SettingsText(stored.username), u"QVNIT\\backup");
  StoreCipherKey();
  DecipherPassword(stored.password);
  // What a run does with the stored values: the same logon.
  platform::Token token;
  ASSERT_TRUE(
      LogonBackupAccount(SettingsText(stored.username), PasswordText(stored.password), &token))
      << platform::GetLastError();
  EXPECT_EQ(token.uid(), kNobody);
  std::_Exit(test::PamChildResult());
}

TEST(ClientAccountChild, DISABLED_NormalStartRefusedThreeTimesEnds) {
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kUsernameValue, kUserNameType, u"backup");
  }
  RealLogonSheet normal(START_NORMAL);
  normal.view.account_tries = {{u"", u"x"}, {u"", u"y"}, {u"", u"Secret"}};
  normal.sheet->OnInitDialog(&normal.view);
  EXPECT_EQ(normal.view.account_modes, std::vector<int>{1});
  EXPECT_EQ(normal.view.messages.size(), 3u);
  EXPECT_TRUE(normal.sheet->ended());
  EXPECT_EQ(normal.view.shows, 0);

  RealLogonSheet again(START_NORMAL);
  again.view.account_tries = {{u"", u"Secret1"}};
  again.sheet->OnInitDialog(&again.view);
  EXPECT_FALSE(again.sheet->ended());
  EXPECT_TRUE(again.view.visible);
  std::_Exit(test::PamChildResult());
}

class ClientAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pam_.available()) GTEST_SKIP() << pam_.why_not();
    pam_.AddService("quorvane", "passdb", "backup:Secret1:quorvane\n");
    ASSERT_TRUE(platform::SetHostAccount({u"backup", kNobody, kNobody, {}}));
  }

  test::TempHost host_;
  test::PamChild pam_{host_.root(), "client_account_helper"};
};

TEST_F(ClientAccountTest, SetupProvesAndStoresTheAccount) {
  EXPECT_EQ(pam_.Run("ClientAccountChild", "SetupProvesAndStoresTheAccount"),
            static_cast<uint32_t>(test::kPamChildPassed));
}

TEST_F(ClientAccountTest, NormalStartRefusedThreeTimesEnds) {
  EXPECT_EQ(pam_.Run("ClientAccountChild", "NormalStartRefusedThreeTimesEnds"),
            static_cast<uint32_t>(test::kPamChildPassed));
}

}  // namespace
}  // namespace qvn
