// The Setup API stand-in: the INF reader's syntax and errors, the file queue
// and its commit, AddReg, UpdateInis and AddService, and each call failing
// through the fault hook.
#include "platform/setupapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::ReadFileBytes;
using qvn::test::Utf16Bytes;
using qvn::test::WriteFileBytes;

// Follows INF files from their text to their effect on a temporary host. The tests write an INF to
// the host's C: drive, open it with SetupOpenInfFile, and then either read single fields through a
// line context or have whole sections installed. File copies pass through a queue that is filled,
// can be scanned, and is then committed once; registry values and service records are written by
// the install calls themselves. Results are checked in the host's files, registry and service
// records as well as by return values. The two long INF texts are shared, so editing one changes
// what several checks expect.
constexpr const char* kSyntax = R"(; a comment line
[Version]
Signature = "$Windows NT$"   ; a comment after a value
Class     = Volume

[strings]
Name   = "The ""quoted"" name"
Folder = Sub Folder

[Values]
Plain     = one,  two words ,three
Quoted    = "a, b", "  kept blanks  "
Replaced  = %Name% in %FOLDER%, 100%%, %Unknown%
Directory = %12%\QVN.sys, %11%, %10%, %24%
Continued = first, \
            second
Empty     =
keyless, line
[VALUES]
Merged    = from a second section of the same name
)";

class SetupApiTest : public ::testing::Test {
 protected:
  // Writes |text| as C:\inf\NAME and returns its Windows path.
  std::u16string WriteInf(const std::string& name, const std::string& text) {
    // Does nothing when the directory exists, so a test can write several INF files, or the same
    // name again with new text.
    fs::create_directories(host_.root() + "/drives/C/inf");
    WriteFileBytes(host_.root() + "/drives/C/inf/" + name, text);
    return u"C:\\inf\\" + FromUtf8(name);
  }

  // Returns one field of the first line with that key. A failure becomes text holding the error
  // number instead of stopping the test, so a mismatch in a table of cases shows why the lookup
  // failed.
  static std::u16string Field(const InfHandle& inf, const char16_t* section, const char16_t* key,
                              uint32_t index) {
    INFCONTEXT line;
    std::u16string value;
    // The field is read only if the line was found, so GetLastError belongs to whichever call
    // failed.
    if (!SetupFindFirstLine(inf, section, key, &line) ||
        !SetupGetStringField(line, index, &value)) {
      return u"<none " + FromUtf8(std::to_string(GetLastError())) + u">";
    }
    return value;
  }

  qvn::test::TempHost host_;
};

TEST_F(SetupApiTest, ReadsLinesFieldsStringsAndDirectoryIds) {
  InfHandle inf =
      SetupOpenInfFile(WriteInf("syntax.inf", kSyntax), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf) << GetLastError();
  // Index 0 is the key and values count from 1. "Plain = one,  two words ,three" gives "Plain",
  // "one", "two words" and "three" for 0 to 3: blanks around a plain value are dropped, those
  // inside quotes are kept.
  struct Case {
    const char16_t* key;
    uint32_t index;
    std::u16string value;
  } cases[] = {
      {u"Plain", 0, u"Plain"},
      {u"plain", 1, u"one"},
      {u"Plain", 2, u"two words"},
      {u"Plain", 3, u"three"},
      {u"Quoted", 1, u"a, b"},
      {u"Quoted", 2, u"  kept blanks  "},
      {u"Replaced", 1, u"The \"quoted\" name in Sub Folder"},
      {u"Replaced", 2, u"100%"},
      {u"Replaced", 3, u"%Unknown%"},
      {u"Directory", 1, u"C:\\WINDOWS\\system32\\drivers\\QVN.sys"},
      {u"Directory", 2, u"C:\\WINDOWS\\system32"},
      {u"Directory", 3, u"C:\\WINDOWS"},
      {u"Directory", 4, u"C:"},
      {u"Continued", 2, u"second"},
      {u"Empty", 1, u""},
      {u"Merged", 1, u"from a second section of the same name"},
  };
  // Asking for "values" finds both [Values] and [VALUES], which read as one section; that is how
  // Merged is reached. Between percent signs a name is looked up in [strings] without regard to
  // case, a number names a directory (%12% is the drivers directory), a doubled sign gives one,
  // and an unknown name stays as written.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.key) + " " + std::to_string(c.index));
    EXPECT_EQ(Field(inf, u"values", c.key, c.index), c.value);
  }
  // A keyless line: no key, its fields from 1.
  INFCONTEXT line;
  // The keyless line cannot be looked up by key, so the search starts at the line before it and
  // steps on. The same context serves as input and output.
  ASSERT_TRUE(SetupFindFirstLine(inf, u"Values", u"Empty", &line));
  ASSERT_TRUE(SetupFindNextLine(line, &line));
  std::u16string value;
  // Field 0 of a keyless line is read successfully as an empty string. The count below leaves it
  // out: "keyless, line" has 2 fields, and index 3 is past the end.
  ASSERT_TRUE(SetupGetStringField(line, 0, &value));
  EXPECT_EQ(value, u"");
  EXPECT_EQ(SetupGetFieldCount(line), 2u);
  ASSERT_TRUE(SetupGetStringField(line, 2, &value));
  EXPECT_EQ(value, u"line");
  EXPECT_FALSE(SetupGetStringField(line, 3, &value));

  EXPECT_FALSE(SetupFindFirstLine(inf, u"Values", u"Missing", &line));
  EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
  // A null key asks for the first line whatever its key, so this can fail only for want of the
  // section, which has an error of its own.
  EXPECT_FALSE(SetupFindFirstLine(inf, u"Missing", nullptr, &line));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);

  // The same text as UTF-16LE after its byte-order mark.
  std::string wide = "\xFF\xFE";
  // Each UTF-16 unit is written low byte first, so '[' becomes 5B 00, matching the mark at the
  // start.
  for (char16_t c : FromUtf8(kSyntax)) {
    wide.push_back(static_cast<char>(c & 0xFF));
    wide.push_back(static_cast<char>(c >> 8));
  }
  InfHandle utf16 = SetupOpenInfFile(WriteInf("wide.inf", wide), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(utf16) << GetLastError();
  EXPECT_EQ(Field(utf16, u"Values", u"Replaced", 1), u"The \"quoted\" name in Sub Folder");
}

TEST_F(SetupApiTest, RefusesWhatIsNoInfOfItsStyleOrClass) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t style;
    const char16_t* inf_class;
    uint32_t error;  // 0: opens
    uint32_t line;
  } cases[] = {
      {"no signature", "[Version]\nClass=Volume\n", INF_STYLE_WIN4, nullptr, ERROR_WRONG_INF_STYLE,
       0},
      {"old style asked", "[Version]\nClass=Volume\n", INF_STYLE_OLDNT | INF_STYLE_WIN4, nullptr, 0,
       0},
      {"$Chicago$", "[Version]\nSignature=\"$CHICAGO$\"\n", INF_STYLE_WIN4, nullptr, 0, 0},
      {"another class", "[Version]\nSignature=$Windows NT$\nClass=Net\n", INF_STYLE_WIN4, u"Volume",
       ERROR_CLASS_MISMATCH, 0},
      {"a line before any section", "\n; fine\nkey = value\n[Version]\n", INF_STYLE_OLDNT, nullptr,
       ERROR_EXPECTED_SECTION_NAME, 3},
      {"an unclosed section name", "[Version]\nSignature=$Windows NT$\n[Broken\n", INF_STYLE_WIN4,
       nullptr, ERROR_BAD_SECTION_NAME_LINE, 3},
      {"text after a section name", "[Version] x\n", INF_STYLE_OLDNT, nullptr,
       ERROR_BAD_SECTION_NAME_LINE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a number no case expects. Since 0 is itself a valid answer, starting from 0 would
    // hide a call that never sets the line.
    uint32_t line = 99;
    InfHandle inf = SetupOpenInfFile(WriteInf("case.inf", c.text), c.inf_class, c.style, &line);
    EXPECT_EQ(inf.valid(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(line, c.line);
    }
  }
  EXPECT_FALSE(SetupOpenInfFile(u"C:\\inf\\missing.inf", nullptr, INF_STYLE_WIN4, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// [Install] names the sections that the calls follow. In a copy section the target name comes
// first and the source second. Tools.Files shows the full path: tool.exe lies on disk 1 in bin, so
// below C:\src its source is disk1\bin\tool.exe, and "10, Tools\Bin" sends it to
// C:\WINDOWS\Tools\Bin. The single file after @ has no section of its own and goes to
// DefaultDestDir.
constexpr const char* kInstall = R"([Version]
Signature = "$Windows NT$"
[DestinationDirs]
DefaultDestDir = 11
Drivers.Files  = 12
Tools.Files    = 10, Tools\Bin
[SourceDisksNames]
1 = "Disk one",,,\disk1
[SourceDisksFiles]
tool.exe = 1, bin
[Install]
CopyFiles  = Drivers.Files, Tools.Files, @single.dll
AddReg     = Install.AddReg
UpdateInis = Install.Inis
[Install.Missing]
CopyFiles  = Nowhere.Files
[Drivers.Files]
QVN.sys
renamed.sys, original.sys
[Tools.Files]
tool.exe
[Install.AddReg]
HKLM, Software\Test, Text, 0, "some text"
HKLM, Software\Test, Number, 0x00010001, 0x2A
HKLM, Software\Test, Kept, 0x00000002, new
HKLM, Software\Test\Only,,0x00000010
HKCU, Software\Test, Mine, , user's
[Install.Inis]
system.ini, Section, , "key=value"
[Install.Services]
AddService = TestDrv, 0x2, TestDrv.Service
[TestDrv.Service]
DisplayName   = "Test driver"
Description   = "A driver of the tests"
ServiceType   = 1
StartType     = 3
ErrorControl  = 1
ServiceBinary = %12%\renamed.sys
[Bad.Services]
AddService = Broken, , Broken.Service
[Broken.Service]
ServiceType = 1
)";

TEST_F(SetupApiTest, TheQueueCopiesEachFileWhereItsSectionSaysAndKeepsNewerTargets) {
  const std::string sources = host_.root() + "/drives/C/src";
  fs::create_directories(sources + "/disk1/bin");
  WriteFileBytes(sources + "/QVN.sys", "driver");
  WriteFileBytes(sources + "/original.sys", "original");
  WriteFileBytes(sources + "/disk1/bin/tool.exe", "tool");
  WriteFileBytes(sources + "/single.dll", "single");
  // A target written after its source stays; an older one is replaced.
  const std::string drivers = host_.root() + "/system32/drivers";
  fs::create_directories(drivers);
  WriteFileBytes(drivers + "/renamed.sys", "newer target");
  WriteFileBytes(host_.root() + "/system32/single.dll", "older target");
  // Times are set by hand because files written moments apart may carry the same time. The old
  // single.dll target ends up an hour behind its source, while the source of renamed.sys is put
  // well behind its target.
  const auto old_time = fs::last_write_time(sources + "/single.dll") - std::chrono::hours(1);
  fs::last_write_time(host_.root() + "/system32/single.dll", old_time);
  fs::last_write_time(sources + "/original.sys", old_time);

  InfHandle inf =
      SetupOpenInfFile(WriteInf("install.inf", kInstall), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf);
  FileQueue queue = SetupOpenFileQueue();
  ASSERT_TRUE(queue);
  ASSERT_TRUE(SetupInstallFilesFromInfSection(inf, nullptr, queue, u"Install", u"C:\\src",
                                              SP_COPY_NEWER_OR_SAME))
      << GetLastError();
  std::vector<std::u16string> targets;
  // The scan passes each queued copy to the callback, which collects them through the context
  // pointer and returns 0 to go on. renamed.sys is listed although the commit will keep the newer
  // target, so ages are not compared when files are queued.
  ASSERT_TRUE(SetupScanFileQueue(
      queue,
      [](void* context, uint32_t notification, const FilePaths& paths) -> uint32_t {
        static_cast<std::vector<std::u16string>*>(context)->push_back(paths.source + u" > " +
                                                                      paths.target);
        return 0;
      },
      &targets));
  // The order is that of the CopyFiles list, and the commit test further down relies on it.
  EXPECT_EQ(targets, (std::vector<std::u16string>{
                         u"C:\\src\\QVN.sys > C:\\WINDOWS\\system32\\drivers\\QVN.sys",
                         u"C:\\src\\original.sys > C:\\WINDOWS\\system32\\drivers\\renamed.sys",
                         u"C:\\src\\disk1\\bin\\tool.exe > C:\\WINDOWS\\Tools\\Bin\\tool.exe",
                         u"C:\\src\\single.dll > C:\\WINDOWS\\system32\\single.dll"}));
  std::unique_ptr<DefaultQueueContext> context = SetupInitDefaultQueueCallback(0);
  // The callback receives the context as a raw pointer, so its owner has to outlive each commit
  // that uses it.
  ASSERT_TRUE(SetupCommitFileQueue(0, queue, &SetupDefaultQueueCallback, context.get()))
      << GetLastError();
  EXPECT_EQ(ReadFileBytes(drivers + "/QVN.sys"), "driver");
  EXPECT_EQ(ReadFileBytes(drivers + "/renamed.sys"), "newer target");
  EXPECT_EQ(ReadFileBytes(host_.LinuxPath(u"C:\\WINDOWS\\Tools\\Bin\\tool.exe")), "tool");
  EXPECT_EQ(ReadFileBytes(host_.root() + "/system32/single.dll"), "single");
  EXPECT_FALSE(SetupCommitFileQueue(0, queue, &SetupDefaultQueueCallback, context.get()))
      << "a queue is committed once";

  // A missing source fails the commit; the copies before it are made.
  fs::remove(drivers + "/QVN.sys");
  // QVN.sys comes before tool.exe in the queue and is copied before the missing source is met. Its
  // earlier copy was removed first, so finding it again proves that this commit wrote it.
  fs::remove(sources + "/disk1/bin/tool.exe");
  FileQueue second = SetupOpenFileQueue();
  ASSERT_TRUE(SetupInstallFilesFromInfSection(inf, nullptr, second, u"Install", u"C:\\src", 0));
  EXPECT_FALSE(SetupCommitFileQueue(0, second, &SetupDefaultQueueCallback, context.get()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFileBytes(drivers + "/QVN.sys"), "driver");

  // A copy section that is not there.
  FileQueue third = SetupOpenFileQueue();
  // The missing section is reported while the queue is being filled, with no commit needed.
  EXPECT_FALSE(
      SetupInstallFilesFromInfSection(inf, nullptr, third, u"Install.Missing", nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
}

TEST_F(SetupApiTest, AddRegWritesEachTypeAndUpdateInisChangesNothing) {
  InfHandle inf =
      SetupOpenInfFile(WriteInf("install.inf", kInstall), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf);
  RegKey test;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_ALL_ACCESS, &test),
            ERROR_SUCCESS);
  // Kept needs a value beforehand: its AddReg line carries the flag 0x00000002, which leaves an
  // existing value alone, so "old" must survive "new".
  ASSERT_EQ(RegSetString(test, u"Kept", u"old"), ERROR_SUCCESS);
  ASSERT_TRUE(SetupInstallFromInfSection(0, inf, u"Install", SPINST_INIFILES | SPINST_REGISTRY,
                                         nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  // Returns type and data together so that one comparison covers both. If the key or value is
  // missing, it returns type 0xFFFF with no data, which equals none of the expected pairs.
  auto value = [](RegRoot root, const char16_t* key, const char16_t* name) {
    RegKey k;
    std::vector<uint8_t> bytes(256);
    uint32_t type = 0, size = 256;
    if (RegOpenKeyEx(root, key, KEY_READ, &k) != ERROR_SUCCESS ||
        RegQueryValueEx(k, name, &type, bytes.data(), &size) != ERROR_SUCCESS) {
      return std::make_pair(uint32_t{0xFFFF}, std::vector<uint8_t>());
    }
    // The query turned the size from the buffer's capacity into the bytes stored; without the cut,
    // trailing zeros would spoil the comparison.
    bytes.resize(size);
    return std::make_pair(type, bytes);
  };
  // The stored data includes the terminator: 9 characters and a null make 10 units. The length is
  // given because a literal taken as a plain pointer would end at the first null.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Text"),
            std::make_pair(REG_SZ, Utf16Bytes(std::u16string(u"some text\0", 10))));
  // 0x2A is 42, stored as four bytes with the lowest first.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Number"),
            std::make_pair(REG_DWORD, std::vector<uint8_t>{42, 0, 0, 0}));
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Kept"),
            std::make_pair(REG_SZ, Utf16Bytes(std::u16string(u"old\0", 4))))
      << "FLG_ADDREG_NOCLOBBER";
  RegKey only;
  // This line has no value name and the flag 0x00000010, which creates the key alone.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Test\\Only", KEY_READ, &only),
            ERROR_SUCCESS);
  // With the flags field left blank, the value is written as a string.
  EXPECT_EQ(value(HKEY_CURRENT_USER, u"Software\\Test", u"Mine"),
            std::make_pair(REG_SZ, Utf16Bytes(std::u16string(u"user's\0", 7))));
  // UpdateInis was read: its section must exist, and no INI file came of it.
  EXPECT_FALSE(fs::exists(host_.LinuxPath(u"C:\\WINDOWS\\system.ini")));
  EXPECT_FALSE(fs::exists(host_.root() + "/system32/system.ini"));
  InfHandle missing = SetupOpenInfFile(
      WriteInf("inis.inf", "[Version]\nSignature=$Windows NT$\n[I]\nUpdateInis=Gone\n"), nullptr,
      INF_STYLE_WIN4, nullptr);
  EXPECT_FALSE(SetupInstallFromInfSection(0, missing, u"I", SPINST_INIFILES, nullptr, nullptr, 0,
                                          nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
}

// FLG_ADDREG_TYPE_MULTI_SZ | FLG_ADDREG_APPEND on the value as it stands:
// the string is added once, every other entry keeps its units.
TEST_F(SetupApiTest, AppendingToAMultiStringNeverAddsAnEntryTwice) {
  InfHandle inf =
      SetupOpenInfFile(WriteInf("append.inf",
                                "[Version]\nSignature=$Windows NT$\n[I]\nAddReg=R\n"
                                "[R]\nHKLM, Software\\List, Filters, 0x00010008, QVN\n"),
                       nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf);
  // Lengths count every null: "PartMgr" and its null, then the closing null, make 9 units, and
  // adding "QVN" with its null makes 13. Entries are compared whole, so QVNX does not pass for
  // QVN. A value that lacks its closing nulls gains them even when the entry is already there.
  struct Case {
    const char* name;
    std::optional<std::u16string> before;  // nullopt: no value
    std::u16string after;
  } cases[] = {
      {"no value", std::nullopt, std::u16string(u"QVN\0\0", 5)},
      {"another entry", std::u16string(u"PartMgr\0\0", 9), std::u16string(u"PartMgr\0QVN\0\0", 13)},
      {"there already", std::u16string(u"QVN\0PartMgr\0\0", 13),
       std::u16string(u"QVN\0PartMgr\0\0", 13)},
      {"there, unterminated", std::u16string(u"PartMgr\0QVN", 11),
       std::u16string(u"PartMgr\0QVN\0\0", 13)},
      {"a longer name", std::u16string(u"QVNX\0\xE9\0\0", 8),
       std::u16string(u"QVNX\0\xE9\0QVN\0\0", 12)},
      {"empty", std::u16string(u"\0", 1), std::u16string(u"QVN\0\0", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegKey key;
    // All cases share one host, so the key and the last case's value are still there. The value is
    // deleted before each case, and the result is ignored because there may be none.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\List", KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    (void)RegDeleteValue(key, u"Filters");
    if (c.before) {
      ASSERT_EQ(RegSetValueEx(key, u"Filters", REG_MULTI_SZ, Utf16Bytes(*c.before)), ERROR_SUCCESS);
    }
    ASSERT_TRUE(SetupInstallFromInfSection(0, inf, u"I", SPINST_REGISTRY, nullptr, nullptr, 0,
                                           nullptr, nullptr, nullptr, nullptr));
    std::vector<uint8_t> bytes(256);
    uint32_t size = 256;
    ASSERT_EQ(RegQueryValueEx(key, u"Filters", nullptr, bytes.data(), &size), ERROR_SUCCESS);
    bytes.resize(size);
    // Comparing all bytes also checks the closing nulls and that the other entries kept their
    // order.
    EXPECT_EQ(bytes, Utf16Bytes(c.after));
  }
}

TEST_F(SetupApiTest, AddServiceMakesOrUpdatesTheRecordFromItsSection) {
  InfHandle inf =
      SetupOpenInfFile(WriteInf("install.inf", kInstall), nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf);
  // A record that already exists must not make the second pass fail as a duplicate creation would.
  for (int pass = 0; pass < 2;
       ++pass) {  // the second finds the record and keeps it as the INF says
    SCOPED_TRACE(pass);
    ASSERT_TRUE(SetupInstallServicesFromInfSection(inf, u"Install.Services", 0)) << GetLastError();
    std::optional<ServiceRecord> r = FindServiceRecord(u"TestDrv");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_name, u"Test driver");
    EXPECT_EQ(r->description, u"A driver of the tests");
    // The INF gives numbers, the record is checked by constant: ServiceType 1 is a kernel driver
    // and StartType 3 is start on demand. %12% is already expanded in the path.
    EXPECT_EQ(r->service_type, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(r->start_type, SERVICE_DEMAND_START);
    EXPECT_EQ(r->binary_path, u"C:\\WINDOWS\\system32\\drivers\\renamed.sys");
  }
  // Broken.Service gives only a type, which is not enough for a service. The call fails before any
  // record is made.
  EXPECT_FALSE(SetupInstallServicesFromInfSection(inf, u"Bad.Services", 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_SERVICE_INSTALLSECT);
  EXPECT_FALSE(FindServiceRecord(u"Broken"));
  EXPECT_FALSE(SetupInstallServicesFromInfSection(inf, u"Nothing.Services", 0));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
}

// Each fault lives in its own block and ends with it, so it cannot reach the calls that follow.
// The INF is opened before the first fault because later blocks need a valid handle.
TEST_F(SetupApiTest, EachCallCanBeMadeToFail) {
  const std::u16string path = WriteInf("install.inf", kInstall);
  InfHandle inf = SetupOpenInfFile(path, nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_TRUE(inf);
  const uint32_t kError = ERROR_ACCESS_DENIED;
  {
    // The pattern is matched against what the call works on: here the end of the INF's path,
    // further down the name of the section.
    ScopedFault f(FaultCall::kSetupOpenInfFile, u"*\\install.inf", kError);
    EXPECT_FALSE(SetupOpenInfFile(path, nullptr, INF_STYLE_WIN4, nullptr));
    EXPECT_EQ(GetLastError(), kError);
  }
  {
    ScopedFault f(FaultCall::kSetupOpenFileQueue, u"", kError);
    EXPECT_FALSE(SetupOpenFileQueue());
  }
  {
    ScopedFault f(FaultCall::kSetupInitDefaultQueueCallback, u"", kError);
    EXPECT_EQ(SetupInitDefaultQueueCallback(0), nullptr);
    EXPECT_EQ(GetLastError(), kError);
  }
  // Opened between two faults, since the blocks below need a real queue to show that the failure
  // comes from the fault.
  FileQueue queue = SetupOpenFileQueue();
  {
    ScopedFault f(FaultCall::kSetupInstallFilesFromInfSection, u"Install", kError);
    EXPECT_FALSE(SetupInstallFilesFromInfSection(inf, nullptr, queue, u"Install", nullptr, 0));
    EXPECT_EQ(GetLastError(), kError);
  }
  {
    ScopedFault f(FaultCall::kSetupCommitFileQueue, u"", kError);
    EXPECT_FALSE(SetupCommitFileQueue(0, queue, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kError);
  }
  {
    ScopedFault f(FaultCall::kSetupInstallServicesFromInfSection, u"Install.Services", kError);
    EXPECT_FALSE(SetupInstallServicesFromInfSection(inf, u"Install.Services", 0));
    // The same section installs without error in the test above, so the missing record shows that
    // the fault strikes before anything is written.
    EXPECT_FALSE(FindServiceRecord(u"TestDrv"));
  }
  {
    ScopedFault f(FaultCall::kSetupInstallFromInfSection, u"Install", kError);
    EXPECT_FALSE(SetupInstallFromInfSection(0, inf, u"Install", SPINST_REGISTRY, nullptr, nullptr,
                                            0, nullptr, nullptr, nullptr, nullptr));
    RegKey key;
    // Nothing earlier in this test writes to the registry, so a key found here could only have
    // come from the failed call.
    EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Test", KEY_READ, &key), ERROR_SUCCESS);
  }
}

}  // namespace
}  // namespace platform
