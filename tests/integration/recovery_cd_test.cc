// The recovery CD built by MakeISO with the stand-in Windows AIK kit
// installed into a host, read back with isoinfo and wimlib-imagex; and the
// kit's programs alone, with paths and failures.
#include "engine/recovery_cd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/settings_key.h"
#include "platform/aik.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

using platform::ToUtf8;

// Each path is built from the ones above it, and globals in one file are initialized from top to
// bottom, so a constant must stay below those it uses.
const std::u16string kTools = u"C:\\Program Files\\Windows AIK\\Tools";
const std::u16string kWork = u"D:\\QVNImageBackup\\Catalog";
const std::u16string kPe = kWork + u"\\QVNPE_x86";
const std::u16string kMount = kPe + u"\\mount";
const std::u16string kSystem32 = kMount + u"\\Windows\\System32";
const std::u16string kIso = kWork + u"\\QVNPE_x86.iso";

// Both paths carry their own quotes: kTools contains spaces, and unquoted it would be split into
// several arguments.
const std::u16string kCopype = u"\"" + kTools + u"\\PETools\\copype.cmd\" x86 \"" + kPe + u"\"";

// The recovery client and its start script as built; the program folder
// links them (under the Linux name QVNDRClient).
const std::string kBuiltStartnet = std::string(QVN_BUILD_BIN_DIR) + "/startnet.cmd";
// The Linux program has no ".exe"; the image carries the same bytes under the name
// QVNDRClient.exe.
const std::string kBuiltClient = std::string(QVN_BUILD_BIN_DIR) + "/QVNDRClient";

struct ToolResult {
  int status;
  std::string output;
};

// Checks nothing itself: a failing program only shows in status, so callers that depend on the
// result must test it before using the output.
ToolResult Tool(const std::vector<std::string>& argv) {
  ToolResult r;
  r.status = platform::RunTool(argv, &r.output);
  return r;
}

// Every test gets a host with the programs and the kit installed and an empty catalog folder on
// D:.
class RecoveryCdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.InstallPrograms();
    std::string error;
    ASSERT_TRUE(platform::InstallAikKit(kTools, std::string(QVN_BUILD_BIN_DIR) + "/aik", &error))
        << error;
    ASSERT_TRUE(platform::CreateDirectory(u"D:\\QVNImageBackup"));
    // The parent is made first, then the catalog. kPe is left out on purpose, because copype fails
    // on a folder that already exists.
    ASSERT_TRUE(platform::CreateDirectory(kWork));
    mount_ = host_.LinuxPath(kMount);
  }

  // Whatever a failing test left mounted goes, so the host folder can.
  void TearDown() override {
    // A passing test normally ends here, as a finished build has already unmounted its image.
    if (!platform::IsMountPoint(mount_)) return;
    // Without --commit the unmount throws the changes away. If the mount is still there
    // afterwards, fusermount3 detaches it lazily (-z), which works even while something holds it
    // open.
    Tool({"wimlib-imagex", "unmount", mount_});
    if (platform::IsMountPoint(mount_)) Tool({"fusermount3", "-u", "-z", mount_});
  }

  // Starts |command_line| as the engine does and returns its exit code.
  static uint32_t Run(const std::u16string& command_line) {
    // A program that cannot start is recorded as a test failure here, besides giving 0xFFFFFFFF.
    // So a test that expects a non-zero code cannot pass merely because the program never ran.
    platform::Process process;
    EXPECT_TRUE(platform::CreateProcess(command_line, platform::CREATE_NO_WINDOW, &process))
        << ToUtf8(command_line);
    if (!process) return 0xFFFFFFFF;
    EXPECT_EQ(platform::WaitForSingleObject(process, platform::INFINITE), platform::WAIT_OBJECT_0);
    // Starts as non-zero, so a failed query of the exit code cannot look like success.
    uint32_t code = 0xFFFFFFFF;
    EXPECT_TRUE(platform::GetExitCodeProcess(process, &code));
    return code;
  }

  test::EngineHost host_;
  std::string mount_;
};

TEST_F(RecoveryCdTest, MakeIsoBuildsABootableRecoveryCd) {
  // The recovery client and its start script beside the program that builds:
  // the CD carries them, and the script starts the client.
  const std::string start_script = test::ReadFileBytes(kBuiltStartnet);
  // The line ends on both sides show that the client's name is a whole line of its own, in a
  // script with CRLF endings.
  EXPECT_NE(start_script.find("\r\nQVNDRClient.exe\r\n"), std::string::npos) << start_script;
  {
    platform::RegKey key;
    // The destination drive has to agree with the D: in kWork, since the checks look for the
    // results there. The key is closed with this block, before MakeISO runs.
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kDestinationValue, kDestinationType, u"D:");
  }
  // An earlier build's CD and working folder go first.
  const std::string iso = host_.LinuxPath(kIso);
  const std::string pe = host_.LinuxPath(kPe);
  test::WriteFileBytes(iso, "an older CD");
  // copype refuses an existing folder, so the build can succeed only if MakeISO clears this one
  // away first.
  std::filesystem::create_directories(pe + "/mount");

  ASSERT_EQ(MakeISO(), 0);
  EXPECT_FALSE(std::filesystem::exists(pe)) << "the working folder is removed";
  EXPECT_FALSE(platform::IsMountPoint(mount_));

  const ToolResult descriptor = Tool({"isoinfo", "-d", "-i", iso});
  ASSERT_EQ(descriptor.status, 0) << descriptor.output;
  EXPECT_NE(descriptor.output.find("El Torito VD version 1 found"), std::string::npos);
  EXPECT_NE(descriptor.output.find("No Emulation Boot"), std::string::npos) << descriptor.output;
  // El Torito counts the boot image in 512-byte sectors: 4 * 512 = 2048 bytes, one CD sector.
  EXPECT_NE(descriptor.output.find("Nsect 4"), std::string::npos) << descriptor.output;
  EXPECT_NE(descriptor.output.find("Joliet"), std::string::npos);

  const ToolResult listing = Tool({"isoinfo", "-J", "-f", "-i", iso});
  ASSERT_EQ(listing.status, 0) << listing.output;
  // The listing has one full path per line, so the newline in the search text rules out longer
  // names that merely begin the same way.
  EXPECT_NE(listing.output.find("/sources/boot.wim\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("/boot/readme.txt\n"), std::string::npos) << listing.output;

  // isoinfo -x writes the file to standard output, so wim.output holds the raw bytes of boot.wim,
  // which are saved for wimlib to open.
  const ToolResult wim = Tool({"isoinfo", "-J", "-x", "/sources/boot.wim", "-i", iso});
  ASSERT_EQ(wim.status, 0);
  const std::string extracted = host_.root() + "/boot.wim";
  test::WriteFileBytes(extracted, wim.output);
  const ToolResult tree = Tool({"wimlib-imagex", "dir", extracted, "1"});
  ASSERT_EQ(tree.status, 0) << tree.output;
  // The newline after startnet.cmd matters: without it the entry startnet.cmd.bak would satisfy
  // the search even if the script itself were absent.
  for (const char* name : {"/Windows/System32/QVNDRClient.exe", "/Windows/System32/startnet.cmd\n",
                           "/Windows/System32/startnet.cmd.bak", "/Windows/System32/config"}) {
    EXPECT_NE(tree.output.find(name), std::string::npos) << name << "\n" << tree.output;
  }
  const ToolResult info = Tool({"wimlib-imagex", "info", extracted, "1"});
  EXPECT_NE(info.output.find("Microsoft Windows PE (x86)"), std::string::npos) << info.output;
  const std::string out = host_.root() + "/extracted";
  // Files named on the command line are extracted straight into the destination folder, without
  // /Windows/System32 above them.
  ASSERT_EQ(Tool({"wimlib-imagex", "extract", extracted, "1", "/Windows/System32/startnet.cmd",
                  "/Windows/System32/startnet.cmd.bak", "/Windows/System32/QVNDRClient.exe",
                  "--dest-dir=" + out})
                .status,
            0);
  EXPECT_EQ(test::ReadFileBytes(out + "/startnet.cmd"), start_script);
  EXPECT_EQ(test::ReadFileBytes(out + "/startnet.cmd.bak"), "wpeinit\r\n");
  // Comparing inside EXPECT_TRUE keeps a mismatch to the short message; EXPECT_EQ would print both
  // binaries.
  EXPECT_TRUE(test::ReadFileBytes(out + "/QVNDRClient.exe") == test::ReadFileBytes(kBuiltClient))
      << "the real recovery client";

  // Each program recorded the command line it received, split as the launcher split it.
  const std::string pe_w = ToUtf8(kPe);
  // The whole log is compared, so this fixes the order and number of the calls too: copy the kit's
  // files, mount image 1, unmount with commit, then write the ISO. An extra or repeated call fails
  // the test.
  EXPECT_EQ(test::ReadFileBytes(host_.root() + "/commands.log"),
            "copype.cmd x86 " + pe_w + "\n" + "imagex /mountrw " + pe_w + "\\winpe.wim 1 " + pe_w +
                "\\mount\n" + "imagex /unmount " + pe_w + "\\mount /commit\n" + "oscdimg -n -b" +
                pe_w + "\\etfsboot.com " + pe_w + "\\ISO " + ToUtf8(kIso) + "\n");
}

// A CD that could not restore is no CD: each missing source or failed step
// gives -3 with its line, and leaves no ISO, no work folder and no mount.
TEST_F(RecoveryCdTest, AMissingSourceOrAFailedStepMakesNoCd) {
  const std::string programs = host_.LinuxPath(platform::GetProgramFolder());
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kDestinationValue, kDestinationType, u"D:");
  }
  // A case either removes a source or makes one call fail. With an empty pattern no fault is set
  // and the call value is not used; with a null missing nothing is removed.
  struct Case {
    const char* what;
    const char* missing;  // a source not beside the program
    platform::FaultCall call;
    std::u16string pattern;  // a call made to fail (empty: none)
    // Compared with the end of a log line, so whatever precedes the message does not matter. The
    // 112 in the copy case is ERROR_DISK_FULL, the error injected below.
    std::u16string line;
  } cases[] = {
      {"no recovery client", "QVNDRClient.exe", platform::FaultCall::kCount, u"",
       u"Error: MakeISO: " + platform::GetProgramFolder() + u"\\QVNDRClient.exe is missing."},
      {"no start script", "startnet.cmd", platform::FaultCall::kCount, u"",
       u"Error: MakeISO: " + platform::GetProgramFolder() + u"\\startnet.cmd is missing."},
      {"the mount fails", nullptr, platform::FaultCall::kCreateProcess, u"*/mountrw*",
       u"Error: MakeISO: the Windows PE image did not mount: " + kPe + u"\\winpe.wim."},
      {"the client cannot be copied in", nullptr, platform::FaultCall::kCopyFile,
       u"*\\QVNDRClient*",
       u"Error: MakeISO: copy " + platform::GetProgramFolder() + u"\\QVNDRClient failed: 112."},
      {"the commit fails", nullptr, platform::FaultCall::kCreateProcess, u"* /commit",
       u"Error: MakeISO: the Windows PE image was not written back: " + kPe + u"\\winpe.wim."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings back the source an earlier case removed; otherwise the later cases would stop at the
    // missing file and never reach their own step.
    host_.InstallPrograms();
    if (c.missing != nullptr) {
      // Under either name (the Linux program has no ".exe").
      std::filesystem::remove(programs + "/" + c.missing);
      std::string bare = c.missing;
      // "QVNDRClient.exe" has 15 characters, so erasing from 11 leaves "QVNDRClient". Removing a
      // name that does not exist is no error, so it does not matter which of the two is present.
      if (bare.ends_with(".exe"))
        std::filesystem::remove(programs + "/" + bare.erase(bare.size() - 4));
    }
    // Planted anew for each case, so its absence afterwards shows that a failed build also removes
    // the older CD.
    test::WriteFileBytes(host_.LinuxPath(kIso), "an older CD");
    // The log grows over all cases; only lines added after this count may satisfy the search.
    const size_t lines = host_.LogLines().size();
    int result = 0;
    if (c.pattern.empty()) {
      result = MakeISO();
    } else {
      // The fault lasts as long as this object, so MakeISO has to be called inside the block, and
      // the next case starts without it.
      platform::ScopedFault fault(c.call, c.pattern, platform::ERROR_DISK_FULL);
      result = MakeISO();
    }
    EXPECT_EQ(result, -3);
    const std::vector<std::u16string> logged = host_.LogLines();
    bool found = false;
    for (size_t i = lines; i < logged.size(); ++i) found = found || logged[i].ends_with(c.line);
    EXPECT_TRUE(found) << ToUtf8(c.line);
    EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(kIso)));
    EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(kPe)));
    EXPECT_FALSE(platform::IsMountPoint(mount_));
  }
}

TEST_F(RecoveryCdTest, RelativePathsFollowTheCurrentDirectory) {
  // Declared before the change: the current directory belongs to the whole process and would
  // otherwise carry over into later tests.
  platform::ScopedCurrentDirectory restore;
  ASSERT_TRUE(platform::SetCurrentDirectory(kWork));
  // The bare "pe64" must end up as kWork\pe64, which the next step opens by its full path. The
  // architecture is given in upper case here.
  ASSERT_EQ(Run(u"\"" + kTools + u"\\PETools\\copype.cmd\" AMD64 pe64"), 0u);
  const ToolResult info =
      Tool({"wimlib-imagex", "info", host_.LinuxPath(kWork + u"\\pe64\\winpe.wim")});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Microsoft Windows PE (x64)"), std::string::npos) << info.output;
}

TEST_F(RecoveryCdTest, FailingStepsExitNonZero) {
  // An earlier working folder stays as it was.
  ASSERT_TRUE(platform::CreateDirectory(kPe));
  test::WriteFileBytes(host_.LinuxPath(kPe + u"\\keep.txt"), "mine");
  // Exists so that the unmount and mount cases fail for the reason they name and not for want of
  // the folder.
  ASSERT_TRUE(platform::CreateDirectory(u"D:\\empty"));
  // The quotes close right after the program, so each case can append its arguments as plain text.
  const std::u16string imagex = u"\"" + kTools + u"\\x86\\imagex\"";
  const std::u16string copype = u"\"" + kTools + u"\\PETools\\copype.cmd\"";
  const struct {
    const char* what;
    std::u16string command_line;
  } cases[] = {
      {"copype onto an existing folder", kCopype},
      {"copype of another architecture", copype + u" ia64 D:\\pe_ia64"},
      {"unmount of a folder nothing is mounted on", imagex + u" /unmount D:\\empty /commit"},
      {"mount of a missing image", imagex + u" /mountrw D:\\none.wim 1 D:\\empty"},
      {"an unknown verb", imagex + u" /capture D:\\empty D:\\x.wim x"},
      {"oscdimg of a missing folder", u"\"" + kTools + u"\\x86\\oscdimg\" -n D:\\none D:\\x.iso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Run(c.command_line), 0u);
  }
  // Checked after all cases: the refused copype neither touched the existing folder's file nor
  // added an image to it, and the other failures left no half-made output behind.
  EXPECT_EQ(test::ReadFileBytes(host_.LinuxPath(kPe + u"\\keep.txt")), "mine");
  EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(kPe + u"\\winpe.wim")));
  EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(u"D:\\pe_ia64")));
  EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(u"D:\\x.iso")));
}

}  // namespace
}  // namespace qvn
