/*
 * Checks the registry calls over their SQLite store: values and their types, key paths,
 * enumeration order, access rights, deletion, and sharing between threads, processes, users and
 * hosts. Tests create keys below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER and work through RegKey
 * handles, whose id tells whether two handles mean the same key. The calls return their error
 * instead of setting the last error. All handles of a process share one connection, so it is
 * closed with ResetRegistryForTest before a child process is made that must open its own.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/registry_internal.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

// Relative to a root key; the same path is used below both roots to show that their trees are
// separate.
constexpr char16_t kTestKey[] = u"Software\\QvnTest";
// Serves as both user and group id for a process without root's rights.
constexpr uint32_t kNobody = 65534;

// Stored text as bytes, low byte first, with a two-byte zero at the end unless terminated is
// false: "D:" becomes 44 00 3A 00 00 00.
std::vector<uint8_t> Utf16(std::u16string_view text, bool terminated = true) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The whole value, read the way callers do: size first, then the bytes.
std::vector<uint8_t> ReadValue(const RegKey& key, std::u16string_view name, uint32_t* type) {
  // The first query, without a buffer, only reports the size; the second takes it as capacity and
  // sets it to the bytes written.
  uint32_t size = 0;
  EXPECT_EQ(RegQueryValueEx(key, name, type, nullptr, &size), ERROR_SUCCESS);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(RegQueryValueEx(key, name, type, bytes.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

// Any failure, a missing value or a refused read among them, returns UINT32_MAX. A stored
// 0xFFFFFFFF would look the same, so tests store other numbers.
uint32_t ReadDword(const RegKey& key, std::u16string_view name) {
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  if (RegQueryValueEx(key, name, nullptr, reinterpret_cast<uint8_t*>(&value), &size) !=
      ERROR_SUCCESS) {
    return UINT32_MAX;
  }
  return value;
}

// Asks for index 0, 1, 2 and so on until the call fails. The failure must be the regular end of
// the list; otherwise a refused or deleted key would pass for an empty one.
std::vector<std::u16string> SubkeyNames(const RegKey& key) {
  std::vector<std::u16string> names;
  std::u16string name;
  uint32_t error;
  for (uint32_t i = 0; (error = RegEnumKeyEx(key, i, &name)) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
  }
  EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
  return names;
}

// Works like SubkeyNames for values. Type and data are not wanted, so both pointers are null.
std::vector<std::u16string> ValueNames(const RegKey& key) {
  std::vector<std::u16string> names;
  std::u16string name;
  uint32_t error;
  for (uint32_t i = 0; (error = RegEnumValue(key, i, &name, nullptr, nullptr)) == ERROR_SUCCESS;
       ++i) {
    names.push_back(name);
  }
  EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Creates (or opens) HKLM\<path> with every right.
  static RegKey Create(std::u16string_view path, uint32_t* disposition = nullptr) {
    // A failed create is reported but does not stop the test, which then goes on with an invalid
    // handle.
    RegKey key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, disposition),
              ERROR_SUCCESS)
        << ToUtf8(path);
    return key;
  }

  // Runs |body| in a child process that has taken user id |uid| (the test
  // must run as root) and expects it to return true. The process's registry
  // connection is closed first, so the child opens its own.
  template <typename Body>
  static void RunAsUser(uint32_t uid, Body body) {
    // An SQLite connection must not be carried across a fork, so the parent gives up its own here
    // and opens a new one at its next registry call.
    ResetRegistryForTest();
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. _Exit ends the child without running the destructors and exit handlers it inherited from
    // the test process.
    EXPECT_EXIT(
        {
          const bool ok = ::setgid(uid) == 0 && ::setuid(uid) == 0 && body();
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  qvn::test::TempHost host_{false};
};

TEST_F(RegistryTest, ValuesKeepTypeAndExactBytes) {
  RegKey key = Create(kTestKey);
  // Large enough to show that neither the store nor the size-then-read pattern has a small limit.
  std::vector<uint8_t> large(100000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  // The registry keeps the bytes as given: it adds no terminator, completes no odd length and
  // accepts a type it does not know.
  const Case cases[] = {
      {"string with terminator", REG_SZ, Utf16(u"C:\\Program Files")},
      {"string without terminator, odd size", REG_SZ, {'a', 0, 'b'}},
      {"one-string multi-string", REG_MULTI_SZ, Utf16(u"\\\\server\\share")},
      {"empty binary", REG_BINARY, {}},
      {"binary with zeros", REG_BINARY, {0, 0xFF, 0, 0x80, 0}},
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"unknown type", 0x1234, {9}},
      {"large binary", REG_BINARY, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same value, its type included, so the key holds a single value and
    // index 0 below is the right one.
    ASSERT_EQ(RegSetValueEx(key, u"Value", c.type, c.bytes), ERROR_SUCCESS);
    uint32_t type = 0;
    EXPECT_EQ(ReadValue(key, u"Value", &type), c.bytes);
    EXPECT_EQ(type, c.type);
    std::u16string name;
    // Starts with one byte in it, so the empty binary value passes only if the call clears the
    // vector.
    std::vector<uint8_t> enumerated{1};
    ASSERT_EQ(RegEnumValue(key, 0, &name, &type, &enumerated), ERROR_SUCCESS);
    EXPECT_EQ(enumerated, c.bytes);
    EXPECT_EQ(type, c.type);
  }

  // The helpers store what the system's own callers store.
  ASSERT_EQ(RegSetDword(key, u"Frequency", 0xA1B2C3D4), ERROR_SUCCESS);
  uint32_t type = 0;
  // A number is stored with its low byte first, so 0xA1B2C3D4 begins with D4.
  EXPECT_EQ(ReadValue(key, u"Frequency", &type), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(type, REG_DWORD);
  // The multi-string type gets one terminator just like a plain string: "D:" takes 6 bytes,
  // without the additional zero that would end a list.
  ASSERT_EQ(RegSetString(key, u"Destination", u"D:", REG_MULTI_SZ), ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(key, u"Destination", &type), Utf16(u"D:"));  // (length + 1) x 2
  EXPECT_EQ(type, REG_MULTI_SZ);
}

TEST_F(RegistryTest, QueryFollowsBufferRules) {
  RegKey key = Create(kTestKey);
  const std::vector<uint8_t> stored = Utf16(u"abcd");  // 10 bytes
  ASSERT_EQ(RegSetValueEx(key, u"Text", REG_SZ, stored), ERROR_SUCCESS);
  // with_data and with_size say which pointers are passed; capacity is the size on entry and
  // size_after the size on return.
  struct Case {
    const char* what;
    bool with_data;
    bool with_size;
    uint32_t capacity;
    uint32_t result;
    uint32_t size_after;
  };
  // A query without a buffer succeeds whatever the size says. With a buffer that is too small, the
  // result is ERROR_MORE_DATA and the size becomes the 10 bytes needed, so a caller can allocate
  // and try again. A buffer without a size is refused, since its length is unknown.
  const Case cases[] = {
      {"size probe", false, true, 0, ERROR_SUCCESS, 10},
      {"probe ignores capacity", false, true, 3, ERROR_SUCCESS, 10},
      {"one byte short", true, true, 9, ERROR_MORE_DATA, 10},
      {"zero capacity", true, true, 0, ERROR_MORE_DATA, 10},
      {"exact", true, true, 10, ERROR_SUCCESS, 10},
      {"larger buffer", true, true, 64, ERROR_SUCCESS, 10},
      {"data without size", true, false, 0, ERROR_INVALID_PARAMETER, 0},
      {"type only", false, false, 0, ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xAA to make a write beyond the value visible.
    std::vector<uint8_t> buffer(64, 0xAA);
    uint32_t size = c.capacity;
    uint32_t type = 99;
    EXPECT_EQ(RegQueryValueEx(key, u"Text", &type, c.with_data ? buffer.data() : nullptr,
                              c.with_size ? &size : nullptr),
              c.result);
    if (c.with_size) {
      EXPECT_EQ(size, c.size_after);
    }
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(type, REG_SZ);
    }
    if (c.result == ERROR_SUCCESS && c.with_data) {
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), buffer.begin()));
      // Index 10 is the first byte behind the 10-byte value.
      EXPECT_EQ(buffer[10], 0xAA) << "wrote past the value";
    }
  }

  uint32_t size = 64;
  uint8_t buffer[64];
  EXPECT_EQ(RegQueryValueEx(key, u"Missing", nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
  // Without any output pointer the call is a plain test for existence.
  EXPECT_EQ(RegQueryValueEx(key, u"Missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(key, u"Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCase) {
  RegKey key = Create(u"Software\\QvnTest\\MixedCase");
  uint32_t disposition = 0;
  RegKey same = Create(u"SOFTWARE\\qvntest\\MIXEDCASE", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // Equal ids show that the other spelling opened the same key and did not make a second one.
  EXPECT_EQ(same.id(), key.id());
  RegKey parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software\\QVNTEST", KEY_READ, &parent),
            ERROR_SUCCESS);
  // The case used at creation is what a listing shows; opening the key as MIXEDCASE did not change
  // it.
  EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string>{u"MixedCase"});

  ASSERT_EQ(RegSetDword(key, u"LastFullTime", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key, u"LASTFULLTIME", 2), ERROR_SUCCESS);  // the same value
  EXPECT_EQ(ReadDword(key, u"lastfulltime"), 2u);
  // The second write replaced the number but kept the first spelling of the name.
  EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"LastFullTime"});

  // Latin-1 letters fold too.
  ASSERT_EQ(RegSetDword(key, u"\u00C4rger", 3), ERROR_SUCCESS);
  // The two letters are U+00C4 and U+00E4, outside ASCII, so folding A to Z alone would not find
  // the value.
  EXPECT_EQ(ReadDword(key, u"\u00E4RGER"), 3u);
  EXPECT_EQ(RegDeleteValue(key, u"LastFULLTime"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"\u00C4rger"});
}

TEST_F(RegistryTest, CreateMakesEveryKeyOnThePath) {
  uint32_t disposition = 0;
  RegKey c = Create(u"Software\\QvnTest\\A\\B\\C", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Called for the disposition only; the returned handle is dropped at once, and the key stays.
  Create(u"Software\\QvnTest\\A\\B\\C", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegKey b;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\A\\B", KEY_ALL_ACCESS, &b),
            ERROR_SUCCESS);
  RegKey d;
  // The path starts at the handle b, and the missing D is made on the way to E.
  ASSERT_EQ(RegCreateKeyEx(b, u"D\\E", KEY_ALL_ACCESS, &d, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // D is listed although only D\E was asked for, and E is absent because a listing covers direct
  // subkeys only.
  EXPECT_EQ(SubkeyNames(b), (std::vector<std::u16string>{u"C", u"D"}));

  // Separators: a leading one and empty names are ignored.
  for (const char16_t* path : {u"Software\\QvnTest\\A\\B\\C", u"\\Software\\QvnTest\\A\\B\\C",
                               u"Software\\\\QvnTest\\A\\B\\C\\", u"software\\qvntest\\a\\b\\c"}) {
    SCOPED_TRACE(ToUtf8(path));
    RegKey opened;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &opened), ERROR_SUCCESS);
    EXPECT_EQ(opened.id(), c.id());
    // The rights belong to each handle, so this one has just KEY_READ although c, on the same key,
    // has them all.
    EXPECT_EQ(opened.access(), KEY_READ);
  }
  // An empty path opens the parent again, with the rights asked for now.
  RegKey again;
  ASSERT_EQ(RegOpenKeyEx(c, u"", KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(again.id(), c.id());
  EXPECT_EQ(again.access(), KEY_READ);
  // A lone separator holds no name, so it counts as an empty path and creates nothing.
  ASSERT_EQ(RegCreateKeyEx(c, u"\\", KEY_ALL_ACCESS, &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(again.id(), c.id());
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  RegKey missing;
  // A gap in the middle of the path is the same error as a missing last key, and opening does not
  // fill the gap.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\A\\X\\C", KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(c, u"Nothing", KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  // A failed open must leave the handle invalid, not pointing at the last key that was found.
  EXPECT_FALSE(missing.valid());
}

TEST_F(RegistryTest, EnumerationIsOrderedByFoldedNameAndEnds) {
  RegKey key = Create(kTestKey);
  // Upper-case folding puts '_' (0x5F) after the letters; lower-case would not.
  for (const char16_t* name : {u"beta", u"_under", u"Gamma", u"alpha"}) {
    // Every name is used for a subkey and for a value, so both listings can be checked for the
    // same order.
    RegKey sub;
    ASSERT_EQ(RegCreateKeyEx(key, name, KEY_READ, &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(key, name, 1), ERROR_SUCCESS);
  }
  // The empty name sorts before all others, so the default value comes first in the value list,
  // and subkeys are unaffected.
  ASSERT_EQ(RegSetString(key, u"", u"default"), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(key),
            (std::vector<std::u16string>{u"alpha", u"beta", u"Gamma", u"_under"}));
  EXPECT_EQ(ValueNames(key),
            (std::vector<std::u16string>{u"", u"alpha", u"beta", u"Gamma", u"_under"}));
  std::u16string name = u"unchanged";
  // Four subkeys fill the indexes 0 to 3 and five values 0 to 4, so 4 here and 5 below are the
  // first ones past the end.
  EXPECT_EQ(RegEnumKeyEx(key, 4, &name), ERROR_NO_MORE_ITEMS);
  // The largest index must also read as past the end and not wrap to a negative position.
  EXPECT_EQ(RegEnumKeyEx(key, UINT32_MAX, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(key, 5, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A call that finds no item leaves the caller's name as it was.
  EXPECT_EQ(name, u"unchanged");
  // This opens the alpha subkey made in the loop, which has neither subkeys nor values of its own.
  RegKey empty = Create(u"Software\\QvnTest\\alpha");
  EXPECT_EQ(RegEnumKeyEx(empty, 0, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(empty, 0, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyName) {
  RegKey key = Create(kTestKey);
  uint32_t type = 0;
  uint32_t size = 0;
  // A new key has no default value until one is set, so asking for it fails like any missing
  // value.
  EXPECT_EQ(RegQueryValueEx(key, u"", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegSetString(key, u"", u"default"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key, u"Named", u"named"), ERROR_SUCCESS);
  EXPECT_EQ(ReadValue(key, u"", &type), Utf16(u"default"));
  EXPECT_EQ(ReadValue(key, u"Named", &type), Utf16(u"named"));
  ASSERT_EQ(RegDeleteValue(key, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(key, u"", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Deleting the empty name removes that one value, not all values of the key.
  EXPECT_EQ(ReadValue(key, u"Named", &type), Utf16(u"named"));
}

TEST_F(RegistryTest, RightsOfTheHandleDecide) {
  // The key must exist beforehand because the cases below only open it.
  Create(kTestKey);
  {
    RegKey writer = Create(kTestKey);
    ASSERT_EQ(RegSetDword(writer, u"Value", 7), ERROR_SUCCESS);
  }
  // access is what the handle is opened with; the other three are the results expected for reading
  // values, changing them and listing subkeys.
  struct Case {
    const char* what;
    uint32_t access;
    uint32_t query;
    uint32_t set;
    uint32_t enumerate;
  };
  // KEY_WRITE does not include reading, and KEY_QUERY_VALUE covers values but not subkeys. The
  // generic bit 0x80000000 must act like KEY_READ instead of being kept as a right that no check
  // knows.
  const Case cases[] = {
      {"KEY_READ", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {"KEY_READ | KEY_WRITE", KEY_READ | KEY_WRITE, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {"GENERIC_READ", 0x80000000, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, c.access, &key), ERROR_SUCCESS);
    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(key, u"Value", nullptr, nullptr, &size), c.query);
    // The value is set and deleted again, so every case begins with the same key. Both calls need
    // the same right and therefore share one expected result.
    EXPECT_EQ(RegSetDword(key, u"Other", 1), c.set);
    EXPECT_EQ(RegDeleteValue(key, u"Other"), c.set);
    std::u16string name;
    // Listing values goes by the right to query values, not by the right to enumerate subkeys.
    EXPECT_EQ(RegEnumValue(key, 0, &name, nullptr, nullptr), c.query);
    // The key has no subkeys, so a permitted call reports the end of the list; a refused one must
    // say so instead.
    EXPECT_EQ(RegEnumKeyEx(key, 0, &name),
              c.enumerate == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : c.enumerate);
  }
  RegKey key = Create(kTestKey);
  EXPECT_EQ(ReadDword(key, u"Value"), 7u);  // a refused write changed nothing
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeleted) {
  RegKey open = Create(u"Software\\QvnTest\\Doomed");
  ASSERT_EQ(RegSetDword(open, u"Value", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Doomed"), ERROR_SUCCESS);

  // A new key of the same name is another key: the old handle stays deleted.
  uint32_t disposition = 0;
  RegKey reborn = Create(u"Software\\QvnTest\\Doomed", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Handles refer to keys by id and not by path, so the old handle cannot slip over to the new
  // key.
  EXPECT_NE(reborn.id(), open.id());
  EXPECT_EQ(ValueNames(reborn), std::vector<std::u16string>{}) << "values outlived their key";

  uint32_t size = 0;
  std::u16string name;
  RegKey sub;
  // From here on each call on the old handle must answer the same way, even though a key of that
  // path exists again.
  EXPECT_EQ(RegQueryValueEx(open, u"Value", nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetDword(open, u"Value", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValue(open, u"Value"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyEx(open, 0, &name), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValue(open, 0, &name, nullptr, nullptr), ERROR_KEY_DELETED);
  // An empty path means the handle's own key, so opening it again must notice the deletion too.
  EXPECT_EQ(RegOpenKeyEx(open, u"", KEY_READ, &sub), ERROR_KEY_DELETED);
  // A child below a deleted key would be unreachable, so creation is refused as well.
  EXPECT_EQ(RegCreateKeyEx(open, u"Child", KEY_READ, &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKey(open, u""), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndRoots) {
  // The handle is on Child; Parent exists because creating a path makes each key along it.
  RegKey parent = Create(u"Software\\QvnTest\\Parent\\Child");
  // Refused while Child exists: a delete takes one key and never a whole subtree.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Missing"), ERROR_FILE_NOT_FOUND);
  // An empty path here means the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  RegKey key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Parent", KEY_READ, &key),
            ERROR_SUCCESS);
  // The handle has only KEY_READ, and the delete still succeeds; the name is matched without
  // regard to case.
  EXPECT_EQ(RegDeleteKey(key, u"CHILD"), ERROR_SUCCESS);
  // Works now that the last subkey is gone, although a handle on Parent is still open.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Parent"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\QvnTest\\Parent", KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CurrentUserIsItsOwnTree) {
  RegKey machine = Create(kTestKey);
  RegKey user;
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kTestKey, KEY_ALL_ACCESS, &user, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_NE(user.id(), machine.id());
  EXPECT_EQ(user.root(), HKEY_CURRENT_USER);
  ASSERT_EQ(RegSetDword(user, u"Who", 0), ERROR_SUCCESS);
  // The value was written below the user's root and must not appear under the same path of the
  // machine.
  EXPECT_EQ(RegQueryValueEx(machine, u"Who", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  // Changing the owner of files and the user id of a process both need root; the checks above run
  // for everyone.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's tree needs root";
  ASSERT_EQ(RegSetDword(machine, u"Shared", 5), ERROR_SUCCESS);
  // Hand the host to another user, who sees HKLM but a tree of its own.
  ResetRegistryForTest();
  // The database lies directly in the host folder, so the top-level entries are enough; nothing
  // below them changes its owner.
  for (const auto& entry : std::filesystem::directory_iterator(host_.root())) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  // The folder has to change hands too, because SQLite creates its -wal and -shm files next to the
  // database.
  ASSERT_EQ(::chown(host_.root().c_str(), kNobody, kNobody), 0);
  // The child must miss the key in its own tree, read the machine's value, and then create a key
  // at the same path as new. Each step tests one part, and the first that fails makes the child
  // exit with 1.
  RunAsUser(kNobody, [] {
    RegKey key;
    uint32_t made = 0;
    return RegOpenKeyEx(HKEY_CURRENT_USER, kTestKey, KEY_READ, &key) == ERROR_FILE_NOT_FOUND &&
           RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ, &key) == ERROR_SUCCESS &&
           ReadDword(key, u"Shared") == 5 &&
           RegCreateKeyEx(HKEY_CURRENT_USER, kTestKey, KEY_ALL_ACCESS, &key, &made) ==
               ERROR_SUCCESS &&
           made == REG_CREATED_NEW_KEY && RegSetDword(key, u"Who", kNobody) == ERROR_SUCCESS;
  });
  // The child wrote 65534 under the same path and name, so a 0 here shows that the trees are kept
  // apart by user. The handle from before the reset still works over the new connection.
  EXPECT_EQ(ReadDword(user, u"Who"), 0u);
}

TEST_F(RegistryTest, FileIsRootOnly) {
  RegKey key = Create(kTestKey);
  // A write makes sure that the log and shared-memory files of SQLite exist for the checks below.
  ASSERT_EQ(RegSetDword(key, u"Value", 1), ERROR_SUCCESS);
  namespace fs = std::filesystem;
  const std::string db = HostPath("registry.db");
  // The side files need the same mode as the database, since the -wal file holds recently written
  // data.
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "another user's refusal needs root";
  // Only the file's mode stands in the way: the folder is open to all.
  fs::permissions(host_.root(), fs::perms::all);
  // A file that may not be opened must come back as ERROR_ACCESS_DENIED from both calls, not as a
  // missing key.
  RunAsUser(kNobody, [] {
    RegKey key;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ, &key) == ERROR_ACCESS_DENIED &&
           RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Other", KEY_ALL_ACCESS, &key) ==
               ERROR_ACCESS_DENIED;
  });
  EXPECT_EQ(ReadDword(key, u"Value"), 1u);
}

TEST_F(RegistryTest, TwoProcessesShareTheRegistry) {
  {
    RegKey key = Create(kTestKey);
    ASSERT_EQ(RegSetDword(key, u"FromParent", 1), ERROR_SUCCESS);
  }
  // An independent reader keeps the database open in this process meanwhile.
  sqlite3* reader = nullptr;
  // SQLite removes the -wal and -shm files when the last connection closes. This second connection
  // prevents that during the reset below, so the child meets a database that is in use.
  ASSERT_EQ(
      sqlite3_open_v2(HostPath("registry.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  // In this mode readers and a writer do not block each other, which processes sharing the
  // registry depend on.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);

  ResetRegistryForTest();  // the child opens a connection of its own
  EXPECT_EXIT(
      {
        RegKey key;
        const bool ok =
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS &&
            ReadDword(key, u"FromParent") == 1 &&
            RegSetDword(key, u"FromChild", 2) == ERROR_SUCCESS;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Closed before the next registry call, so the parent reads the child's value through a newly
  // opened connection.
  sqlite3_close(reader);
  RegKey key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ, &key), ERROR_SUCCESS);
  // Shows that the child's write was committed to the file although it left through _Exit without
  // closing anything.
  EXPECT_EQ(ReadDword(key, u"FromChild"), 2u);
}

TEST_F(RegistryTest, ThreadsShareTheConnection) {
  RegKey key = Create(kTestKey);
  std::vector<std::thread> threads;
  // Threads only count their failures here, and the main thread checks the number after joining
  // them.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value because the loop goes on changing it while the threads
    // run; key and failures are shared by reference.
    threads.emplace_back([&, t] {
      const std::u16string name = u"Thread" + FromUtf8(std::to_string(t));
      for (uint32_t i = 0; i < 50; ++i) {
        RegKey sub;
        // Each thread has a subkey of its own, so it must read back exactly what it wrote. The
        // first round creates the subkey and the other 49 open it, which mixes both paths across
        // threads on one connection.
        if (RegCreateKeyEx(key, name, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS ||
            RegSetDword(sub, u"Count", i) != ERROR_SUCCESS || ReadDword(sub, u"Count") != i) {
          ++failures;
        }
      }
    });
  }
  // Joined before the count and the key are used, and before they go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SubkeyNames(key).size(), 4u);
}

TEST_F(RegistryTest, EachHostHasItsOwnRegistry) {
  {
    RegKey key = Create(kTestKey);
    ASSERT_EQ(RegSetDword(key, u"Value", 1), ERROR_SUCCESS);
  }
  // The registry must notice the changed host by itself: unlike in the process tests, no reset is
  // called here.
  qvn::test::TempHost other(false);  // switches QVN_HOST
  RegKey key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // The missing key came from a database of this host, not from a failure to open one.
  EXPECT_TRUE(std::filesystem::exists(other.root() + "/registry.db"));
}

TEST_F(RegistryTest, FaultHookFailsOneCallByKeyPath) {
  RegKey software = Create(u"Software");
  RegKey key = Create(kTestKey);
  ASSERT_EQ(RegSetDword(key, u"Value", 1), ERROR_SUCCESS);
  // Expected back unchanged, which shows that the result comes from the fault and not from the
  // registry itself.
  constexpr uint32_t kError = 1234;
  // run makes the one call under test. It is a plain function pointer, so the lambdas capture
  // nothing and get both keys as parameters.
  struct Case {
    const char* what;
    FaultCall call;
    uint32_t (*run)(const RegKey& software, const RegKey& key);
  };
  const Case cases[] = {
      {"open from the root", FaultCall::kRegOpenKey,
       [](const RegKey&, const RegKey&) {
         RegKey k;
         return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QvnTest", KEY_READ, &k);
       }},
      {"open from a parent", FaultCall::kRegOpenKey,
       [](const RegKey& software, const RegKey&) {
         RegKey k;
         // The relative path with its extra separators must be joined to the parent's path before
         // matching, so the same fault pattern hits it as in the case above.
         return RegOpenKeyEx(software, u"\\QvnTest\\", KEY_READ, &k);
       }},
      {"create", FaultCall::kRegCreateKey,
       [](const RegKey& software, const RegKey&) {
         RegKey k;
         return RegCreateKeyEx(software, u"QvnTest", KEY_READ, &k);
       }},
      {"query", FaultCall::kRegQueryValue,
       [](const RegKey&, const RegKey& key) {
         uint32_t size = 0;
         return RegQueryValueEx(key, u"Value", nullptr, nullptr, &size);
       }},
      {"set", FaultCall::kRegSetValue,
       [](const RegKey&, const RegKey& key) { return RegSetDword(key, u"Value", 1); }},
      {"delete value", FaultCall::kRegDeleteValue,
       [](const RegKey&, const RegKey& key) { return RegDeleteValue(key, u"Value"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Another key's path does not match.
      ScopedFault fault(c.call, u"HKEY_LOCAL_MACHINE\\Software\\Other", kError);
      // A fault on a different key must leave the call alone, so it has to succeed here.
      ASSERT_EQ(c.run(software, key), ERROR_SUCCESS);
    }
    // The delete case has just removed the value, so it is written again; by now the fault of the
    // inner block is gone.
    ASSERT_EQ(RegSetDword(key, u"Value", 1), ERROR_SUCCESS);
    // Written in lower case, because patterns ignore case like key names do. The count of 1 lets
    // the fault fire once and then pass calls through.
    ScopedFault fault(c.call, u"hkey_local_machine\\software\\qvntest", kError, 1);
    // An arbitrary marker: it must still be there after the failed call, since registry errors are
    // returned and not set.
    SetLastError(77);
    EXPECT_EQ(c.run(software, key), kError);
    EXPECT_EQ(GetLastError(), 77u) << "the call set the last error";
    // For the delete case this also shows that the failed call removed nothing, or the second
    // delete would not find the value.
    EXPECT_EQ(c.run(software, key), ERROR_SUCCESS) << "the fault fired twice";
  }

  // The star spans several levels, here Software\Microsoft\Windows\CurrentVersion. The create
  // below succeeds on the same path because the fault is tied to opening only.
  ScopedFault fault(FaultCall::kRegOpenKey, u"HKEY_CURRENT_USER\\*\\Run", kError);
  RegKey run;
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           KEY_ALL_ACCESS, &run),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         KEY_ALL_ACCESS, &run),
            kError);
}

}  // namespace
}  // namespace platform
