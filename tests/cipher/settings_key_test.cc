#include "engine/settings_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cipher/des_cipher.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

using platform::ERROR_SUCCESS;
using platform::RegKey;

using test::ReadStored;
using test::StoredValue;
using test::Utf16Bytes;

class SettingsKeyTest : public ::testing::Test {
 protected:
  // Uses EXPECT_EQ because gtest's ASSERT macros return without a value and can't be used in a
  // function that returns one. After a failure the test therefore runs on with whatever handle was
  // left.
  RegKey CreateKey() {
    RegKey key;
    EXPECT_EQ(CreateSettingsKey(platform::KEY_READ | platform::KEY_WRITE, &key), ERROR_SUCCESS);
    return key;
  }

  // gtest builds a new fixture for each TEST_F, so every test starts with its own host. The tests
  // for a missing settings key and a missing Run key depend on that.
  test::TempHost host_{false};
};

TEST_F(SettingsKeyTest, MissingKeyReadsAsNothingConfigured) {
  SettingsValues values;
  // Stale contents go in first, so the checks below prove that the load clears the struct even
  // when it returns an error. With a fresh struct they would pass without any clearing.
  values.frequency = 7;
  values.destination[0] = u'X';
  values.password[0] = 1;
  EXPECT_EQ(LoadSettingsValues(&values), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(SettingsText(values.destination).empty());
  EXPECT_TRUE(SettingsText(values.source).empty());
  EXPECT_EQ(values.frequency, 0u);
  EXPECT_EQ(values.password, (std::array<uint8_t, 256>{}));

  // An existing key without values reads the same; so do the service's values.
  RegKey key = CreateKey();
  // Made stale again for the second load, which succeeds but finds no value to overwrite it with.
  values.space_present = 5;
  EXPECT_EQ(LoadSettingsValues(&values), ERROR_SUCCESS);
  EXPECT_EQ(values.space_present, 0u);
  EXPECT_TRUE(SettingsText(values.username).empty());
  const ServiceValues service = ReadServiceValues(key);
  EXPECT_EQ(service.last_full_time, 0u);
  EXPECT_EQ(service.last_incr_full_time, 0u);
  EXPECT_EQ(service.snap_shot_num, 0u);
}

TEST_F(SettingsKeyTest, TextsAreStoredWithOneTerminatingZero) {
  RegKey key = CreateKey();
  ASSERT_EQ(WriteSettingsText(key, kDestinationValue, kDestinationType, u"E:"), ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsText(key, kSourceValue, kSourceType, u"CDE"), ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsText(key, kUsernameValue, kUserNameType, u"backup"), ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsText(key, kPathforVHDValue, kPathforVHDType, u"D:\\vhd"), ERROR_SUCCESS);

  struct Case {
    std::u16string_view name;
    uint32_t type;
    std::u16string_view text;
  };
  // The expected types are spelled out here instead of reusing the constants passed to the writer,
  // so a changed constant fails the test. The user name is text but is kept as REG_BINARY.
  for (const Case& c : {Case{kDestinationValue, platform::REG_MULTI_SZ, u"E:"},
                        Case{kSourceValue, platform::REG_MULTI_SZ, u"CDE"},
                        Case{kUsernameValue, platform::REG_BINARY, u"backup"},
                        Case{kPathforVHDValue, platform::REG_MULTI_SZ, u"D:\\vhd"}}) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const StoredValue stored = ReadStored(c.name);
    ASSERT_EQ(stored.result, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, c.type);
    // One zero is expected for REG_MULTI_SZ as well, although that type usually ends with a second
    // one. Code that reads these values must not wait for a double terminator.
    EXPECT_EQ(stored.bytes, Utf16Bytes(std::u16string(c.text) + u'\0'));
  }
  // Two characters and the zero make 3 units of 2 bytes, 6 in all.
  EXPECT_EQ(ReadStored(kDestinationValue).bytes.size(), 6u);
}

// 8 x ceil(n/4) bytes for n characters, 0 for an empty password; each reads
// back, deciphered, to the same text. Longer texts are cut to 127 characters.
TEST_F(SettingsKeyTest, PasswordsStoreOnlyTheirEncipheredBlocks) {
  RegKey key = CreateKey();
  struct Case {
    size_t chars;
    size_t stored_bytes;
    size_t read_chars;
  };
  // A cipher block of 8 bytes holds 4 UTF-16 characters. 5 characters are 10 bytes and need 2
  // blocks, 16 bytes; 127 are 254 bytes and need 32 blocks, 256 bytes. Exactly 4 characters fill
  // one block, so no block is added for a terminator.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 8, 1}, Case{4, 8, 4}, Case{5, 16, 5},
                        Case{127, 256, 127}, Case{140, 256, 127}}) {
    SCOPED_TRACE(c.chars);
    std::u16string plain;
    // The characters run from 'A' to 'r' and repeat, so the text holds no zero that would end it
    // early.
    for (size_t i = 0; i < c.chars; ++i) plain.push_back(static_cast<char16_t>(u'A' + i % 50));
    ASSERT_EQ(WritePlainPassword(key, kPasswordValue, plain), ERROR_SUCCESS);

    const StoredValue stored = ReadStored(kPasswordValue);
    ASSERT_EQ(stored.result, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, platform::REG_BINARY);
    ASSERT_EQ(stored.bytes.size(), c.stored_bytes);
    // Lays out the same text, cut and zero-padded, as it would look before enciphering, so that it
    // can be compared block by block. For the empty password the loop below has no rounds.
    std::array<uint8_t, 256> plain_buffer{};
    SetPasswordText(plain_buffer, plain);
    for (size_t offset = 0; offset < c.stored_bytes; offset += 8) {
      EXPECT_FALSE(std::equal(stored.bytes.begin() + offset, stored.bytes.begin() + offset + 8,
                              plain_buffer.begin() + offset))
          << "block at " << offset << " stored in plain text";
    }

    SettingsValues values;
    ASSERT_EQ(LoadSettingsValues(&values), ERROR_SUCCESS);
    // Deciphering works in place and returns the number of blocks handled: 2 for 5 characters, 0
    // for the empty password. PasswordText gives readable text only after this call.
    EXPECT_EQ(DecipherPassword(values.password), static_cast<int>(c.stored_bytes / 8));
    EXPECT_EQ(PasswordText(values.password), plain.substr(0, c.read_chars));
  }
}

// A stored password whose 256 bytes decipher to 128 non-zero units has no
// terminator: its text ends inside the buffer, at 127 characters.
TEST_F(SettingsKeyTest, PasswordWithoutTerminatorEndsInsideItsBuffer) {
  RegKey key = CreateKey();
  std::array<uint8_t, kStoredPasswordBytes> stored{};
  std::fill(stored.begin(), stored.end(), uint8_t{'x'});
  EncipherPassword(stored);
  ASSERT_EQ(WriteStoredPassword(key, kPasswordValue, stored), ERROR_SUCCESS);
  ASSERT_EQ(ReadStored(kPasswordValue).bytes.size(), 256u);

  SettingsValues values;
  ASSERT_EQ(LoadSettingsValues(&values), ERROR_SUCCESS);
  EXPECT_EQ(DecipherPassword(values.password), 32);
  EXPECT_EQ(PasswordText(values.password), std::u16string(127, u'\u7878'));
}

TEST_F(SettingsKeyTest, ClientDefaultsAndClampsOnLoad) {
  struct Case {
    const char* what;
    std::u16string_view destination;
    uint32_t frequency, daily, prune, space;
    uint32_t want_frequency, want_daily, want_prune, want_space;
  };
  // Day counts of 0 or above 10000 become 3 and 90, while 10000 itself stays. A space above 100
  // becomes 80; a space of 0 does so only when the destination is empty, and an empty destination
  // also sets the frequency to 0. The row with 0x80000000 would slip under the upper bound if it
  // were compared as a signed number.
  const Case cases[] = {
      {"nothing stored", u"", 0, 0, 0, 0, 0, 3, 90, 80},
      {"upper bounds stay", u"E:", 4, 10000, 10000, 100, 4, 10000, 10000, 100},
      {"above the bounds", u"E:", 4, 10001, 10001, 101, 4, 3, 90, 80},
      {"compared unsigned", u"E:", 4, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF, 4, 3, 90, 80},
      {"smallest kept", u"E:", 1, 1, 1, 1, 1, 1, 1, 1},
      {"destination set, space 0 stays", u"\\\\srv\\share", 8, 3, 90, 0, 8, 3, 90, 0},
      {"destination empty", u"", 4, 7, 30, 0, 0, 7, 30, 80},
      {"destination empty, space kept", u"", 4, 7, 30, 50, 0, 7, 30, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsValues values;
    SetSettingsText(values.destination, c.destination);
    values.frequency = c.frequency;
    values.daily_prune_days = c.daily;
    values.prune_days = c.prune;
    values.space_present = c.space;
    // Stands for a field the defaults must leave alone; it has to come out unchanged in each row.
    values.maintain_time = 47;
    ApplyClientLoadDefaults(&values);
    EXPECT_EQ(values.frequency, c.want_frequency);
    EXPECT_EQ(values.daily_prune_days, c.want_daily);
    EXPECT_EQ(values.prune_days, c.want_prune);
    EXPECT_EQ(values.space_present, c.want_space);
    EXPECT_EQ(values.maintain_time, 47u);
  }
}

TEST_F(SettingsKeyTest, ValuesRoundTripThroughTheKey) {
  SettingsValues written;
  SetSettingsText(written.destination, u"\\\\nas\\backups");
  SetSettingsText(written.source, u"*");
  SetSettingsText(written.username, u"BUILTIN\\backup");
  // The struct carries the enciphered bytes, so written and loaded passwords can be compared
  // directly, without deciphering either.
  EncipherPasswordText(u"s3cret!", written.password);
  SetSettingsText(written.remote_username, u"nasuser");
  EncipherPasswordText(u"share password", written.remote_password);
  written.frequency = 3;
  written.maintain_time = 45;
  written.daily_prune_days = 5;
  written.prune_days = 60;
  written.space_present = 75;
  written.include_dest = 1;

  RegKey key = CreateKey();
  // The destination has its own write call here, so the comparison after loading does not tell
  // whether WriteSettingsValues stores it too.
  ASSERT_EQ(WriteSettingsText(key, kDestinationValue, kDestinationType,
                              SettingsText(written.destination)),
            ERROR_SUCCESS);
  WriteSettingsValues(key, written, /*local=*/false);
  const StoredValue frequency = ReadStored(kFrequencyValue);
  EXPECT_EQ(frequency.type, platform::REG_DWORD);
  EXPECT_EQ(frequency.bytes, (std::vector<uint8_t>{3, 0, 0, 0}));

  SettingsValues read;
  ASSERT_EQ(LoadSettingsValues(&read), ERROR_SUCCESS);
  EXPECT_EQ(SettingsText(read.destination), u"\\\\nas\\backups");
  // Compares whole arrays, so the units after the terminator must match as well; a loader that
  // left old characters there would fail.
  EXPECT_EQ(read.source, written.source);
  EXPECT_EQ(read.username, written.username);
  EXPECT_EQ(read.password, written.password);
  EXPECT_EQ(read.remote_username, written.remote_username);
  EXPECT_EQ(read.remote_password, written.remote_password);
  EXPECT_EQ(read.frequency, 3u);
  EXPECT_EQ(read.maintain_time, 45u);
  EXPECT_EQ(read.daily_prune_days, 5u);
  EXPECT_EQ(read.prune_days, 60u);
  EXPECT_EQ(read.space_present, 75u);
  EXPECT_EQ(read.include_dest, 1u);
  // Has to follow the comparison with the written password, because it overwrites the enciphered
  // bytes in the struct.
  DecipherPassword(read.remote_password);
  EXPECT_EQ(PasswordText(read.remote_password), u"share password");

  // A local destination stores the share values with 0 bytes.
  WriteSettingsValues(key, written, /*local=*/true);
  for (std::u16string_view name : {kRemoteUsernameValue, kRemotePasswordValue}) {
    const StoredValue stored = ReadStored(name);
    // Also proves that the value exists: for a missing one ReadStored would leave the type at 0.
    EXPECT_EQ(stored.type, platform::REG_BINARY);
    EXPECT_TRUE(stored.bytes.empty());
  }
  // Loads into the struct that still holds the share's user name and password, so an empty stored
  // value must clear them. The ordinary password is not affected by the local flag.
  ASSERT_EQ(LoadSettingsValues(&read), ERROR_SUCCESS);
  EXPECT_TRUE(SettingsText(read.remote_username).empty());
  EXPECT_EQ(read.remote_password, (std::array<uint8_t, 256>{}));
  EXPECT_EQ(read.password, written.password);
}

TEST_F(SettingsKeyTest, ValueLargerThanItsBufferReadsAsEmpty) {
  RegKey key = CreateKey();
  ASSERT_EQ(WriteSettingsText(key, kSourceValue, kSourceType, std::u16string(64, u'C')),
            ERROR_SUCCESS);  // 130 bytes for a 128-byte buffer
  ASSERT_EQ(WriteSettingsText(key, kUsernameValue, kUserNameType, std::u16string(127, u'u')),
            ERROR_SUCCESS);  // 256 bytes: fits exactly
  // Stored next to the oversized value to show that one rejected value does not stop the others
  // from loading. The number is far above 10000 and still comes back whole, so loading does not
  // clamp; ApplyClientLoadDefaults does that.
  ASSERT_EQ(WriteSettingsDword(key, kPruneDaysValue, 0x12345678), ERROR_SUCCESS);
  SettingsValues values;
  ASSERT_EQ(LoadSettingsValues(&values), ERROR_SUCCESS);
  // The oversized text is dropped entirely, not cut to the 64 units that would fit, and the load
  // still reports success.
  EXPECT_EQ(values.source, (std::array<char16_t, 64>{}));
  EXPECT_EQ(SettingsText(values.username), std::u16string(127, u'u'));
  EXPECT_EQ(values.prune_days, 0x12345678u);

  // A text that fills its buffer without a terminator is still cut to a text.
  std::array<char16_t, 4> small{};
  // Three characters and the zero take 4 units, or 8 bytes, exactly the size of the buffer.
  ASSERT_EQ(WriteSettingsText(key, kPathforVHDValue, kPathforVHDType, u"abc"), ERROR_SUCCESS);
  EXPECT_TRUE(ReadSettingsText(key, kPathforVHDValue, small));
  EXPECT_EQ(SettingsText(small), u"abc");
  EXPECT_EQ(small[3], u'\0');
}

TEST_F(SettingsKeyTest, ServiceValuesAreDwords) {
  RegKey key = CreateKey();
  // The three numbers differ, so values stored or read under each other's names would be noticed.
  ASSERT_EQ(WriteSettingsDword(key, kLastFullTimeValue, 1700000000), ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsDword(key, kLastIncrFullTimeValue, 1700086400), ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsDword(key, kSnapShotNumValue, 1), ERROR_SUCCESS);
  const ServiceValues values = ReadServiceValues(key);
  EXPECT_EQ(values.last_full_time, 1700000000u);
  EXPECT_EQ(values.last_incr_full_time, 1700086400u);
  EXPECT_EQ(values.snap_shot_num, 1u);
  EXPECT_EQ(ReadStored(kSnapShotNumValue).type, platform::REG_DWORD);
}

TEST_F(SettingsKeyTest, RunValueIsWrittenOnlyIntoAnExistingRunKey) {
  // Must run before the key is created below: the write has to fail and must not create the Run
  // key itself.
  EXPECT_NE(WriteRunValue(u"C:\\Program Files\\Quorvane\\QVNClient.exe"), ERROR_SUCCESS);
  // Accepts a failure at either step, opening the key or querying the value, since both mean that
  // nothing was stored.
  EXPECT_NE(ReadStored(platform::HKEY_CURRENT_USER, kRunKeyPath, kRunValueName).result,
            ERROR_SUCCESS);

  RegKey run;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kRunKeyPath,
                                     platform::KEY_ALL_ACCESS, &run),
            ERROR_SUCCESS);
  const std::u16string path = u"C:\\Program Files\\Quorvane\\QVNClient.exe";
  ASSERT_EQ(WriteRunValue(path), ERROR_SUCCESS);
  const StoredValue stored = ReadStored(platform::HKEY_CURRENT_USER, kRunKeyPath, kRunValueName);
  ASSERT_EQ(stored.result, ERROR_SUCCESS);
  EXPECT_EQ(stored.type, platform::REG_SZ);
  EXPECT_EQ(stored.bytes, Utf16Bytes(path + u'\0'));
}

}  // namespace
}  // namespace qvn
