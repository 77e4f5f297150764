// Starting from the recovery CD, checked end to end: a recovery point made by
// the real backup run (C: on the volume filter, D: on ntfs-3g, the store on
// the NTFS volume E:), the CD built by MakeISO with the real recovery client,
// a hand-off record written by the desktop client's writer for a local and
// for a share store, then the host switched to Windows PE and the CD's start
// script run (qvnhost pe boot) with QVNDRClient offscreen: its countdown runs
// out, every chosen volume equals the recovery point (the restore tests'
// independent checks), every hand-off file is gone and the reboot is
// recorded. The recovery client's Map and Select... in Windows PE: a share
// connected as Z:, a point chosen on it and restored. And the restore run on
// the real engine with a volume chosen for two rows and the store's own
// volume as a destination.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cipher/des_cipher.h"
#include "client/core/client_seams.h"
#include "client/core/client_services.h"
#include "client/core/host_volumes.h"
#include "client/core/in_place_list.h"
#include "client/core/recovery_handoff.h"
#include "client/core/restore_dialog.h"
#include "client/core/restore_run.h"
#include "client/core/sheet.h"
#include "engine/exports.h"
#include "engine/log.h"
#include "engine/recovery_cd.h"
#include "engine/shared_state.h"
#include "platform/aik.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "platform/windows_pe.h"
#include "recovery/core/map_dialog.h"
#include "recovery/core/recovery_dialog.h"
#include "tests/support/client_fakes.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/restore_check.h"
#include "tests/support/scripted_browser.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;
using test::ReadFileBytes;

constexpr int64_t kMiB = 1 << 20;
// No multiple of 2 MB: the last block ends inside the volume.
const std::map<char16_t, int64_t> kSizes = {{u'C', 41 * kMiB + 1536}, {u'D', 24 * kMiB}};
constexpr int64_t kStoreSize = 160 * kMiB;
const std::u16string kTools = u"C:\\Program Files\\Windows AIK\\Tools";

// What a run asks with C.qvn aimed at the store's volume E: and D.qvn at D:,
// each answered Yes: once the store is locked no image opens.
std::vector<std::u16string> StoreVolumeQuestions() {
  return {std::u16string(kAllDataText),
          u"Restore E:  failed, do you want to continue with the recovery for other volumes?",
          u"Restore D:  failed, do you want to continue with the recovery for other volumes?"};
}

class RecoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::FilteredRunsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    host_.InstallPrograms();
    platform::SetMachineFact("ComputerName", u"QVNIT");
    uint32_t disk = 0;
    for (const auto& [letter, size] : kSizes) {
      test::NtfsVolumeOptions options;
      options.size = size;
      options.label = letter == u'C' ? u"System" : u"Data";
      options.disk_number = disk++;
      options.folder = host_.root() + "/drives/" + ToUtf8(std::u16string(1, letter));
      for (int i = 0; i < 6; ++i) {
        options.files.push_back({"/f" + std::to_string(i) + ".bin",
                                 test::FileBytes(20000 + i * 300000, letter * 10 + i)});
      }
      if (letter == u'C') {
        fs::create_directories(options.folder);
        raw_[letter] = test::AddNtfsVolume(host_, letter, options);
        folders_[letter] = test::ServeThroughFilter(letter);
      } else {
        folders_[letter] = test::MountNtfsVolume(host_, letter, options);
        raw_[letter] = platform::FindDrive(letter)->raw;
      }
      ASSERT_FALSE(folders_[letter].empty());
    }
    test::NtfsVolumeOptions store;
    store.size = kStoreSize;
    store.label = u"Backup";
    store.disk_number = 7;
    store.folder = host_.root() + "/drives/E";
    folders_[u'E'] = test::MountNtfsVolume(host_, u'E', store);
    ASSERT_FALSE(folders_[u'E'].empty());
    test::ConfigureRun(u"E:", u"CD");
  }

  void TearDown() override {
    if (!fs::exists("/dev/fuse")) return;
    std::string error;
    if (platform::InWindowsPe()) (void)platform::LeaveWindowsPe(&error);
    for (const auto& [letter, folder] : folders_) platform::UnmountFolder(folder, nullptr);
    test::StopServingThroughFilter("");
  }

  // Runs qvnhost with |args| (the recovery client offscreen, its one-second
  // timer 50 times faster); its output.
  std::string Qvnhost(const std::vector<std::string>& args, int expected = 0) {
    std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", "QVN_SLEEP_DIVISOR=50",
                                     std::string(QVN_BUILD_BIN_DIR) + "/qvnhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(platform::RunTool(argv, &output), expected) << output;
    platform::ResetHostForTest();
    return output;
  }

  std::map<std::string, std::string> Files(char16_t letter) const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folders_.at(letter))) {
      if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path());
    }
    return files;
  }

  // Writes, deletes and adds files on C: and D:, so that only a restore
  // brings back what the point holds.
  void Change(int round) {
    for (const auto& [letter, folder] : folders_) {
      if (letter == u'E') continue;
      test::WriteFileBytes(folder + "/f1.bin", test::FileBytes(70000, 900 + round));
      fs::remove(folder + "/f" + std::to_string(2 + round) + ".bin");
      test::WriteFileBytes(folder + "/old.txt", "what the volume held after the point");
    }
    platform::RunTool({"sync"});
  }

  std::string PointFolder() const {
    return folders_.at(u'E') + "/QVNImageBackup/RecoveryPoint/QVNIT";
  }

  // The record the desktop client's System Recovery leaves for point |point|,
  // written by its writer: C.qvn and D.qvn ticked, a third row not.
  RecoveryHandoff Record(const std::string& point) {
    RecoveryHandoff r;
    r.row_count = 3;
    SetHandoffText(r.recovery_point_path,
                   u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point));
    SetHandoffText(r.image_names[0], u"C.qvn");
    SetHandoffText(r.image_names[2], u"D.qvn");
    return r;
  }

  void ExpectPointRestored(const std::string& point) {
    for (const auto& [letter, size] : kSizes) {
      SCOPED_TRACE(ToUtf8(std::u16string(1, letter)));
      ASSERT_TRUE(platform::UnmountFolder(folders_[letter], nullptr));
      test::ExpectRestored(
          raw_[letter],
          PointFolder() + "/" + point + "/" + ToUtf8(std::u16string(1, letter)) + ".qvn", size,
          files_[letter], host_.root(), 1 * kMiB);
    }
  }

  // The store volume E:'s first disk extent, as a record names it.
  static HandoffExtent StoreExtent() {
    std::array<uint8_t, 392> extents{};
    platform::File volume = platform::CreateFile(
        u"\\\\.\\E:", platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    EXPECT_TRUE(platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                          {}, extents, nullptr));
    const auto parsed = platform::ParseDiskExtents(extents);
    EXPECT_TRUE(parsed && !parsed->empty());
    if (!parsed || parsed->empty()) return {};
    return {(*parsed)[0].disk_number, {}, (*parsed)[0].starting_offset, (*parsed)[0].extent_length};
  }

  // A weekly run: the point's name, and the files C: and D: hold at it.
  std::string Backup() {
    std::string output;
    EXPECT_EQ(platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup", "weekly"}, &output),
              0)
        << output;
    std::vector<std::string> points;
    for (const auto& e : fs::directory_iterator(PointFolder())) {
      points.push_back(e.path().filename().string());
    }
    EXPECT_EQ(points.size(), 1u);
    for (char16_t letter : {u'C', u'D'}) files_[letter] = Files(letter);
    return points.empty() ? std::string() : points[0];
  }

  // C: and D: mounted again as in Windows: C: on the filter.
  void MountAgain() {
    std::string error;
    for (char16_t letter : {u'C', u'D'}) {
      const platform::DriveEntry d = *platform::FindDrive(letter);
      const bool mounted = letter == u'C' ? platform::MountFilteredDrive(d, &error)
                                          : platform::MountNtfsDrive(d, &error);
      ASSERT_TRUE(mounted) << error;
    }
  }

  test::EngineHost host_;
  std::map<char16_t, std::string> raw_, folders_;
  std::map<char16_t, std::map<std::string, std::string>> files_;
};

TEST_F(RecoveryClientTest, TheCdRestoresTheChosenVolumesAndReboots) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());

  // The CD, with the recovery client as built and its start script.
  std::string error;
  ASSERT_TRUE(platform::InstallAikKit(kTools, std::string(QVN_BUILD_BIN_DIR) + "/aik", &error))
      << error;
  ASSERT_EQ(MakeISO(), 0);
  const std::string iso = folders_[u'E'] + "/QVNImageBackup/Catalog/QVNPE_x86.iso";
  ASSERT_TRUE(fs::exists(iso));

  // A local store: the record names the store volume by its first extent.
  Change(0);
  RecoveryHandoff local = Record(point);
  ASSERT_NO_FATAL_FAILURE(local.store_extent = StoreExtent());
  // An older record on the store's volume (C: and D: refused it then) goes too.
  {
    platform::ScopedFault busy(platform::FaultCall::kCreateFile, u"?:\\QVNDR.inf",
                               platform::ERROR_ACCESS_DENIED, 2);
    ASSERT_EQ(WriteHandoffFile(Record("Backup 2000-01-01 000000")), u'E');
  }
  platform::Sleep(1100);
  ASSERT_EQ(WriteHandoffFile(local), u'C');

  std::string output = Qvnhost({"pe", "boot", "--cd", iso, "--timeout", "120"});
  EXPECT_NE(output.find("wpeutil reboot: the computer restarts"), std::string::npos) << output;
  EXPECT_NE(output.find("> QVNDRClient.exe"), std::string::npos) << output;
  Qvnhost({"pe", "leave"});
  const std::string log = ReadFileBytes(host_.root() + "/commands.log");
  EXPECT_NE(log.find("wpeinit\nwpeutil reboot\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(folders_[u'E'] + "/QVNDR.inf"));
  // Back in Windows, C: stands on the filter again.
  EXPECT_TRUE(platform::FilterServes(u'C'));
  // The restored volumes hold no record either: their files are the point's.
  ExpectPointRestored(point);

  // A store on a share: the record names it with the account and the
  // password as the registry keeps it (enciphered); the PE connects it as Z:.
  MountAgain();
  Change(1);
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", folders_[u'E'], u"backup", u"St0re pw"));
  RecoveryHandoff share = Record(point);
  SetHandoffText(share.recovery_point_path,
                 u"Y:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point));
  SetHandoffText(share.destination, u"\\\\FILER\\Store");
  SetHandoffText(share.remote_username, u"backup");
  const std::u16string password = u"St0re pw";
  for (size_t i = 0; i < password.size(); ++i) {
    platform::StoreLittleEndian16(&share.remote_password[2 * i], password[i]);
  }
  EncipherPassword(share.remote_password);
  ASSERT_EQ(WriteHandoffFile(share), u'C');
  output = Qvnhost({"pe", "boot", "--cd", iso, "--timeout", "120"});
  EXPECT_NE(output.find("wpeutil reboot: the computer restarts"), std::string::npos) << output;
  EXPECT_EQ(platform::ListConnections().size(), 1u) << "Z: stays until Windows starts";
  Qvnhost({"pe", "leave"});
  EXPECT_TRUE(platform::ListConnections().empty());
  ExpectPointRestored(point);
}

// The engine behind the restore run, as the recovery client binds it.
class EngineRestorer : public VolumeRestorer {
 public:
  LockedVolume* Lock(std::u16string_view drive) override {
    return ::LockVolume(std::u16string(drive).c_str());
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    return ::RestoreVolume(volume, std::u16string(image).c_str(), nullptr);
  }
  void Release(LockedVolume* volume) override { EXPECT_EQ(::UnlockVolume(volume), 0); }
};

class YesWindow : public RestoreRunWindow {
 public:
  void Uncheck(int row) override {}
  void SetStatus(std::u16string_view text) override {}
  void ShowMessage(std::u16string_view text) override { shown.emplace_back(text); }
  int Ask(std::u16string_view text) override {
    asked.emplace_back(text);
    return IDYES;
  }
  std::vector<std::u16string> shown, asked;
};

// The drop-down offers the store's own volume, and a volume to two rows.
// Both are safe on the real engine: a locked store opens no image, so the
// run restores nothing and writes nothing; a second lock of a volume fails,
// so it is restored once.
TEST_F(RecoveryClientTest, TheStoresVolumeAndAVolumeChosenTwiceCannotBeHarmed) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());
  const std::string image = PointFolder() + "/" + point + "/C.qvn";
  const std::string before = ReadFileBytes(image);
  Change(0);
  const std::map<std::string, std::string> changed = Files(u'D');
  const std::u16string folder = u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point);
  const int64_t c = kSizes.at(u'C'), d = kSizes.at(u'D');
  EngineRestorer engine;
  {
    SCOPED_TRACE("the store's volume chosen");
    YesWindow window;
    RestoreRun run(
        folder,
        {{true, u"C.qvn", u"Backup (E:)", c, kStoreSize}, {true, u"D.qvn", u"Data (D:)", d, d}},
        &window, &engine, {});
    EXPECT_FALSE(run.CheckSizes());
    EXPECT_EQ(run.LockAndRestore({}), -1);
    EXPECT_EQ(run.restored(), 0);
    EXPECT_EQ(window.asked, StoreVolumeQuestions());
    EXPECT_TRUE(window.shown.empty());
    // The store is mounted again with its images untouched, D: as it was.
    ASSERT_TRUE(platform::IsMountPoint(folders_[u'E']));
    EXPECT_TRUE(ReadFileBytes(image) == before);
    EXPECT_TRUE(Files(u'D') == changed);
  }
  {
    SCOPED_TRACE("D: chosen for two rows");
    YesWindow window;
    RestoreRun run(folder,
                   {{true, u"D.qvn", u"Data (D:)", d, d}, {true, u"D.qvn", u"Data (D:)", d, d}},
                   &window, &engine, {});
    EXPECT_EQ(run.LockAndRestore({}), 0);
    EXPECT_EQ(run.restored(), 1);
    ASSERT_EQ(window.asked.size(), 2u);
    EXPECT_EQ(ToUtf8(window.asked[0]),
              "Failed to Lock D: , do you want to just restore other volumes? Or close explorer "
              "or other applecations, try again then.");
    EXPECT_EQ(window.shown, (std::vector<std::u16string>{u"Restore D: successfully."}));
    ASSERT_TRUE(platform::UnmountFolder(folders_[u'D'], nullptr));
    test::ExpectRestored(raw_[u'D'], PointFolder() + "/" + point + "/D.qvn", d, files_[u'D'],
                         host_.root(), 1 * kMiB);
  }
}

// The recovery client's dialog in process, on the real engine and volumes;
// Map types the share and account and presses OK, every question is
// answered Yes.
class PeDialogView : public RecoveryDialogView {
 public:
  struct MapWindow : MapDialogView {
    void ShowMessage(std::u16string_view text) override { ADD_FAILURE() << ToUtf8(text); }
    void EndDialog(int result) override { ended = result; }
    int ended = 0;
  };
  void Refresh() override {}
  void ShowMessage(std::u16string_view) override {}
  int Ask(std::u16string_view text) override {
    questions.emplace_back(text);
    return IDYES;
  }
  void PostAutoStart() override { ADD_FAILURE() << "a countdown"; }
  void PostRestore() override { ADD_FAILURE() << "an automatic restore"; }
  int RunAutoStart(CAutoStartDlg*) override { return IDCANCEL; }
  int RunMapDialog(CMapDlg* dialog) override {
    dialog->controls() = {u"\\\\FILER\\Store", u"backup", u"St0re pw"};
    MapWindow window;
    dialog->OnInitDialog(&window);
    dialog->OnOK();
    return window.ended;
  }
  Point GetCursorPos() override { return {400, 500}; }
  platform::HWND WindowHandle() override { return nullptr; }
  void StartTimer(uint32_t) override {}
  void EndDialog(int) override {}
  std::weak_ptr<ProgressView> Progress() override { return {}; }
  std::vector<std::u16string> questions;
};

class PeEngine : public RecoveryEngine {
 public:
  int32_t FindDriverLetter(std::u16string_view image, int64_t* length) override {
    return ::FindDriverLetter(std::u16string(image).c_str(), length);
  }
  LockedVolume* Lock(std::u16string_view drive) override { return restorer.Lock(drive); }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    return restorer.Restore(volume, image);
  }
  void Release(LockedVolume* volume) override { restorer.Release(volume); }
  EngineRestorer restorer;
};

class LaunchingRunner : public ProgramRunner {
 public:
  void Run(std::u16string_view command_line) override { (void)CreateProc(command_line); }
};

// Windows PE without a record: Map connects the store's share as Z:,
// Select... chooses the point on it (its images unticked, nothing started),
// Restore with D.qvn ticked: D: equals the point once Windows is back.
TEST_F(RecoveryClientTest, MapAndSelectRestoreAPointFromAShareInWindowsPe) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());
  Change(0);
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", folders_[u'E'], u"backup", u"St0re pw"));
  std::string error;
  ASSERT_TRUE(platform::EnterWindowsPe({}, &error)) << error;

  HostVolumes volumes;
  PeEngine engine;
  LaunchingRunner runner;
  test::FakePoster poster;
  CQVNDRClientDlg dialog({&volumes, &engine, &runner, &poster});
  PeDialogView view;
  dialog.OnInitDialog(&view);
  dialog.OnBnClickedMap();
  const std::u16string folder = u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point);
  test::ScriptedBrowser browser;
  browser.script = {{{folder}}};
  dialog.OnBnClickedSelect();
  ASSERT_EQ(dialog.m_path, folder);
  EXPECT_EQ(browser.shown[0].selected, u"") << "no settings key in Windows PE";
  auto& rows = dialog.controls().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text[0], u"D.qvn");
  EXPECT_FALSE(rows[0].checked || rows[1].checked);
  EXPECT_NE(rows[1].text[kDestinationColumn], u"") << "D: proposed under its PE letter";
  EXPECT_EQ(view.questions.size(), 0u);

  rows[1].checked = true;
  dialog.OnBnClickedRestore();
  for (int i = 0; i < 120000 && dialog.HasWorker(); ++i) {
    poster.RunQueued();
    dialog.OnTimer();
    platform::Sleep(1);
  }
  ASSERT_FALSE(dialog.HasWorker());
  ASSERT_FALSE(view.questions.empty());
  EXPECT_EQ(view.questions[0], kAllDataText);
  ASSERT_TRUE(platform::LeaveWindowsPe(&error)) << error;
  ASSERT_TRUE(platform::UnmountFolder(folders_[u'D'], nullptr));
  test::ExpectRestored(raw_[u'D'], PointFolder() + "/" + point + "/D.qvn", kSizes.at(u'D'),
                       files_[u'D'], host_.root(), 1 * kMiB);
}

// The desktop client's side of these runs, from its tray on the real engine
// (the image checks attach through the host's vhdmount.dll): the sheet with
// its seams faked but the engine's exports and the host's volumes.
class TrayRun {
 public:
  TrayRun() {
    ClientServices services = fakes_.services();
    services.engine = &engine_;
    services.volumes = &volumes_;
    sheet_ = std::make_unique<CMOXLSheet>(services);
    sheet_->StartMode = START_AUTO;
    sheet_->SetMainWindow(true);
    sheet_->OnInitDialog(&view_);
  }
  // Restore, then the interface thread's part until the worker is reaped.
  void Run(CRestoreVolDlg* dialog) {
    dialog->OnBnClickedRestore();
    for (int i = 0; i < 120000 && dialog->HasWorker(); ++i) {
      fakes_.poster.RunQueued();
      dialog->OnTimer();
      platform::Sleep(1);
    }
    ASSERT_FALSE(dialog->HasWorker());
  }

  test::FakeClientServices fakes_;
  DllExports engine_;
  HostVolumes volumes_;
  test::FakeSheetView view_;
  std::unique_ptr<CMOXLSheet> sheet_;
  test::ScriptedBrowser browser_;
};

// Restore Volumes from the tray: the store's own volume chosen writes
// nothing; a volume chosen for two rows is restored once, equal to its
// point; a volume restored in place equals its point.
TEST_F(RecoveryClientTest, RestoreVolumesFromTheTray) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());
  DetachEngineForTest();
  DllMain();
  ASSERT_NE(Engine().MountVHD, nullptr);
  test::NtfsVolumeOptions spare;
  spare.size = 64 * kMiB;
  spare.label = u"Spare";
  spare.disk_number = 9;
  spare.folder = host_.root() + "/drives/F";
  folders_[u'F'] = test::MountNtfsVolume(host_, u'F', spare);
  ASSERT_FALSE(folders_[u'F'].empty());
  raw_[u'F'] = platform::FindDrive(u'F')->raw;
  Change(0);
  const std::string image_c = PointFolder() + "/" + point + "/C.qvn";
  const std::string stored_c = ReadFileBytes(image_c);
  const std::map<std::string, std::string> changed_d = Files(u'D');
  const std::u16string folder = u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point);

  TrayRun tray;
  tray.browser_.script = {{{folder}}};
  tray.view_.restore_user = [&](CRestoreVolDlg* dialog) {
    test::FakeRestoreView window;
    dialog->OnInitDialog(&window);
    auto& rows = dialog->controls().rows;
    EXPECT_EQ(rows.size(), 2u);
    if (rows.size() != 2) return IDCANCEL;
    EXPECT_EQ(rows[0].text[kDestinationColumn], u"") << "C: is the system drive";
    EXPECT_EQ(rows[1].text[kDestinationColumn], u"Data (D:)");
    const auto set = [&](int row, std::u16string destination) {
      rows[static_cast<size_t>(row)].text[kDestinationColumn] = destination;
      dialog->OnDestinationChanged(row, kDestinationColumn);
      dialog->OnRowChecked(row, true);
    };
    {
      SCOPED_TRACE("C.qvn onto the store's own volume, D.qvn onto D:");
      set(0, u"Backup (E:)");
      set(1, u"Data (D:)");
      window.answers = {IDYES, IDYES, IDYES};
      tray.Run(dialog);
      EXPECT_EQ(window.questions, StoreVolumeQuestions());
      EXPECT_TRUE(window.messages.empty());
      EXPECT_TRUE(platform::IsMountPoint(folders_[u'E']));
      EXPECT_TRUE(ReadFileBytes(image_c) == stored_c);
      EXPECT_TRUE(Files(u'D') == changed_d);
    }
    {
      SCOPED_TRACE("both onto F:");
      window.questions.clear();
      set(0, u"Spare (F:)");
      set(1, u"Spare (F:)");
      window.answers = {IDYES, IDYES};
      tray.Run(dialog);
      EXPECT_EQ(window.questions.size(), 2u);
      if (!window.questions.empty()) {
        EXPECT_EQ(ToUtf8(window.questions[0]),
                  "Failed to Lock F: , do you want to just restore other volumes? Or close "
                  "explorer or other applecations, try again then.");
      }
      EXPECT_EQ(window.messages, (std::vector<std::u16string>{u"Restore F: successfully."}));
      EXPECT_EQ(dialog->controls().status, u"Done.");
    }
    {
      SCOPED_TRACE("D.qvn onto D:");
      window.questions.clear();
      window.messages.clear();
      dialog->OnRowChecked(0, false);
      set(1, u"Data (D:)");
      window.answers = {IDYES};
      tray.Run(dialog);
      EXPECT_EQ(window.messages, (std::vector<std::u16string>{u"Restore D: successfully."}));
    }
    EXPECT_GT(window.progress->steps.size(), 2u) << "the progress bar moved";
    return IDCANCEL;
  };
  tray.sheet_->OnCommand(ID_RESTORE_VOLUMES);
  ASSERT_EQ(tray.view_.restore_runs, 1);
  EXPECT_EQ(tray.sheet_->m_bBusy, 0);

  ASSERT_TRUE(platform::UnmountFolder(folders_[u'F'], nullptr));
  test::ExpectRestored(raw_[u'F'], image_c, kSizes.at(u'C'), files_[u'C'], host_.root(), 1 * kMiB,
                       /*grown=*/true);
  ASSERT_TRUE(platform::UnmountFolder(folders_[u'D'], nullptr));
  test::ExpectRestored(raw_[u'D'], PointFolder() + "/" + point + "/D.qvn", kSizes.at(u'D'),
                       files_[u'D'], host_.root(), 1 * kMiB);
}

// System Recovery from the tray, end to end: the images checked by a test
// attach, "Make CD" builds the CD (read back by isoinfo), Reboot leaves the
// record on C: and asks for the restart; started from that CD, the recovery
// client restores the chosen volumes.
TEST_F(RecoveryClientTest, SystemRecoveryFromTheTrayToTheRestoredVolumes) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());
  DetachEngineForTest();
  DllMain();
  std::string error;
  ASSERT_TRUE(platform::InstallAikKit(kTools, std::string(QVN_BUILD_BIN_DIR) + "/aik", &error))
      << error;
  Change(0);
  const std::u16string folder = u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point);

  TrayRun tray;
  tray.browser_.script = {{{folder}}};
  std::vector<std::u16string> built;
  const int64_t before = platform::UnixTime();
  tray.view_.restore_user = [&](CRestoreVolDlg* dialog) {
    test::FakeRestoreView window;
    window.reboot_user = [&](CRebootDlg* reboot, test::FakeWorkerDialogView* view) {
      reboot->OnBnClickedMakeCd();
      for (int i = 0; i < 300000 && reboot->building(); ++i) {
        reboot->OnTimer();
        platform::Sleep(1);
      }
      built = view->messages;
      reboot->OnOK();
    };
    dialog->OnInitDialog(&window);
    EXPECT_EQ(dialog->controls().columns, 2);
    for (int i = 0; i < static_cast<int>(dialog->controls().rows.size()); ++i) {
      dialog->OnRowChecked(i, true);
    }
    tray.Run(dialog);
    EXPECT_TRUE(window.questions.empty());
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(window.reboot_runs, 1);
    return IDCANCEL;
  };
  tray.sheet_->OnCommand(ID_SYSTEM_RECOVERY);
  ASSERT_EQ(tray.view_.restore_runs, 1);
  EXPECT_EQ(built, (std::vector<std::u16string>{std::u16string(kIsoDoneText)}));

  // The CD, read by isoinfo.
  const std::string iso = folders_[u'E'] + "/QVNImageBackup/Catalog/QVNPE_x86.iso";
  std::string out;
  ASSERT_EQ(platform::RunTool({"isoinfo", "-d", "-i", iso}, &out), 0) << out;
  EXPECT_NE(out.find("El Torito VD version 1 found"), std::string::npos) << out;
  ASSERT_EQ(platform::RunTool({"isoinfo", "-J", "-f", "-i", iso}, &out), 0) << out;
  EXPECT_NE(out.find("/sources/boot.wim\n"), std::string::npos) << out;

  // The record on C:, byte for byte what the preparation filled: the store
  // volume's first extent, both images, the rows, the point.
  const std::string bytes = ReadFileBytes(folders_[u'C'] + "/QVNDR.inf");
  ASSERT_EQ(bytes.size(), kHandoffSize);
  RecoveryHandoff expected;
  expected.time = platform::LoadLittleEndian32(reinterpret_cast<const uint8_t*>(bytes.data()));
  EXPECT_GE(int64_t{expected.time}, before);
  EXPECT_LE(int64_t{expected.time}, platform::UnixTime());
  ASSERT_NO_FATAL_FAILURE(expected.store_extent = StoreExtent());
  expected.row_count = 2;
  SetHandoffText(expected.recovery_point_path, folder);
  SetHandoffText(expected.image_names[0], u"C.qvn");
  SetHandoffText(expected.image_names[1], u"D.qvn");
  const HandoffBytes encoded = EncodeHandoff(expected);
  EXPECT_TRUE(
      std::equal(encoded.begin(), encoded.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
  const std::vector<platform::ShutdownRequest> restarts = platform::ListShutdownRequests();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].machine, u"127.0.0.1");
  EXPECT_TRUE(restarts[0].reboot);

  // The restart into the CD: the recovery client restores C: and D:.
  out = Qvnhost({"pe", "boot", "--cd", iso, "--timeout", "120"});
  EXPECT_NE(out.find("wpeutil reboot: the computer restarts"), std::string::npos) << out;
  Qvnhost({"pe", "leave"});
  EXPECT_FALSE(fs::exists(folders_[u'C'] + "/QVNDR.inf"));
  ExpectPointRestored(point);
}

}  // namespace
}  // namespace qvn
