/*
 * Checks the state that the backup service and its callers share, and the settings the engine
 * picks up from its host. A backup request goes through one name slot with a pending flag:
 * BackupNow fills it once a service has set a status, GetBackupName reads it, and SetBackupName
 * with null frees it for the next request. The remaining tests cover the mount table, the provider
 * GUID read from the registry and the functions bound from the mount library. The shared state and
 * the engine's globals outlive a single call, so the tests put them into a known state before
 * looking at results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/exports.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

class SharedStateTest : public ::testing::Test {
 protected:
  test::EngineHost host_;
};

TEST_F(SharedStateTest, InitialValues) {
  SharedState* s = Shared();
  // The lines below go through this pointer, so a null one has to end the test here.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LogThreshold.load(), 10);
  EXPECT_EQ(GetBackupStatus(), BACKUP_NO_SERVICE);
  EXPECT_EQ(s->MaxShadowCopyNumber.load(), 0u);
  EXPECT_EQ(s->BackupNamePending.load(), 0);
  EXPECT_TRUE(Engine().exit_event.valid());
  // The status was BACKUP_NO_SERVICE until now, so the result is the new status and not the one it
  // replaces.
  EXPECT_EQ(SetBackupStatus(BACKUP_WRITE_FAILED), BACKUP_WRITE_FAILED);
  EXPECT_EQ(GetBackupStatus(), BACKUP_WRITE_FAILED);
}

TEST_F(SharedStateTest, BackupNowProtocol) {
  char16_t name[254];
  EXPECT_EQ(BackupNow(u"first"), -1);  // no service yet
  SetBackupStatus(BACKUP_IDLE);
  EXPECT_EQ(BackupNow(u"first"), 0);
  EXPECT_EQ(BackupNow(u"second"), -2);  // the first is still pending
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name), u"first");
  // Null lowers only the pending flag, which is why the next read returns 0 but still copies the
  // old name.
  SetBackupName(nullptr);  // the service clears the request
  EXPECT_EQ(GetBackupName(name), 0u);
  EXPECT_EQ(std::u16string(name), u"first");  // the old name stays readable
  EXPECT_EQ(BackupNow(u"second"), 0);
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name), u"second");
}

TEST_F(SharedStateTest, NamesAreCutAt253) {
  SetBackupStatus(BACKUP_IDLE);
  const std::u16string long_name(300, u'n');
  char16_t name[254];
  // The filler makes a missing terminator visible: 253 characters and the final zero use the
  // buffer of 254 exactly.
  std::fill(std::begin(name), std::end(name), u'#');
  ASSERT_EQ(BackupNow(long_name.c_str()), 0);
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name), std::u16string(253, u'n'));
  SetBackupName(nullptr);
  // One character over the limit, set without BackupNow, to show that SetBackupName cuts as well.
  // The slot was freed just before.
  SetBackupName(std::u16string(254, u'm').c_str());
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name), std::u16string(253, u'm'));
}

TEST_F(SharedStateTest, ConcurrentBackupNowLosesNoRequest) {
  SetBackupStatus(BACKUP_IDLE);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value, since the loop goes on changing i while the thread runs.
    threads.emplace_back([&accepted, i] {
      const std::u16string name = u"request " + platform::FromUtf8(std::to_string(i));
      if (BackupNow(name.c_str()) == 0) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  // Nobody frees the slot, so exactly one of the eight calls may succeed. Which one is not fixed,
  // so only the start of its name is checked below.
  EXPECT_EQ(accepted.load(), 1);
  char16_t name[254];
  EXPECT_EQ(GetBackupName(name), 1u);
  EXPECT_EQ(std::u16string(name).rfind(u"request ", 0), 0u);
}

TEST_F(SharedStateTest, MountDrivers) {
  SharedState* s = Shared();
  platform::CopyTruncated(s->MountTable[2], u"C:\\tmp\\a.qvn.vhd");
  platform::CopyTruncated(s->MountTable[5], u"C:\\tmp\\b.qvn.vhd");
  char16_t drives[26];
  std::fill(std::begin(drives), std::end(drives), u'#');
  EXPECT_EQ(GetMountDrivers(drives), 0);
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(i);
    // The letter is A plus the index, and it stays at its own index instead of moving to the
    // front: 2 gives C and 5 gives F. Unused entries must be overwritten with zero.
    EXPECT_EQ(drives[i], i == 2 ? u'C' : i == 5 ? u'F' : u'\0');
  }
}

TEST_F(SharedStateTest, ProviderGuid) {
  struct Case {
    const char16_t* value;  // null: no value at all
    const char16_t* guid;
  };
  // A GUID is taken from between an opening and a later closing brace. A value without braces, or
  // with them in the wrong order, falls back to the default just like a missing value.
  const Case cases[] = {
      {nullptr, kDefaultProviderGuid},
      {u"%SystemRoot%\\System32\\*.dll {12345678-AAAA-BBBB-CCCC-1234567890AB} /s",
       u"{12345678-AAAA-BBBB-CCCC-1234567890AB}"},
      {u"no braces at all", kDefaultProviderGuid},
      {u"} before {", kDefaultProviderGuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? platform::ToUtf8(c.value) : "(none)");
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(
                  platform::HKEY_LOCAL_MACHINE,
                  u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup",
                  platform::KEY_ALL_ACCESS, &key),
              platform::ERROR_SUCCESS);
    (void)platform::RegDeleteValue(key, u"VSS Default Provider");
    if (c.value != nullptr) {
      std::u16string v = c.value;
      // A REG_MULTI_SZ value needs two zeros at its end, one for the string and one for the list.
      v.push_back(0);
      v.push_back(0);
      ASSERT_EQ(platform::RegSetValueEx(
                    key, u"VSS Default Provider", platform::REG_MULTI_SZ,
                    std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 2)),
                platform::ERROR_SUCCESS);
    }
    // Clears the GUID the engine holds, so that the answer comes from this case's registry value
    // and not from the case before.
    Engine().provider_guid[0] = 0;
    EXPECT_EQ(std::u16string(GetVSSProviderGuid()), c.guid);
  }
}

TEST_F(SharedStateTest, VhdMountLibraryBinding) {
  // Absent: all three unset.
  EXPECT_EQ(Engine().MountVHD, nullptr);
  EXPECT_EQ(Engine().GetSCSIAddress, nullptr);
  const std::string folder = host_.LinuxPath(u"C:\\Program Files\\Microsoft Virtual Server\\Vhdmount");
  std::filesystem::create_directories(folder);
  struct Case {
    const char* library;
    bool bound;
  };
  for (const Case c : {Case{"libtest_vhdmount_partial.so", false}, Case{"libtest_vhdmount_full.so", true}}) {
    SCOPED_TRACE(c.library);
    DetachEngineForTest();  // unloads the library before its file is replaced
    std::filesystem::remove(folder + "/vhdmount.dll");
    std::filesystem::copy_file(std::string(QVN_BUILD_TESTS_DIR) + "/" + c.library,
                               folder + "/vhdmount.dll");
    DllMain();
    // Binding is all or nothing: with the partial library none of the three pointers may be set,
    // not even for functions it does have.
    EXPECT_EQ(Engine().MountVHD != nullptr, c.bound);
    EXPECT_EQ(Engine().UnmountVHD != nullptr, c.bound);
    EXPECT_EQ(Engine().GetSCSIAddress != nullptr, c.bound);
  }
}

}  // namespace
}  // namespace qvn
