#include "client/core/restore_dialog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "client/core/browse.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

constexpr size_t kImageNameChars = kHandoffNameUnits - 1;
constexpr size_t kDiskExtentsBytes = 392;

}  // namespace

// The engine's restore path as the restore run uses it.
class CRestoreVolDlg::Restorer : public VolumeRestorer {
 public:
  explicit Restorer(EngineExports* engine) : engine_(engine) {}
  LockedVolume* Lock(std::u16string_view drive_text) override {
    return engine_->LockVolume(std::u16string(drive_text));
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image_path) override {
    return engine_->RestoreVolume(volume, std::u16string(image_path), /*report_progress=*/true);
  }
  void Release(LockedVolume* volume) override { (void)engine_->UnlockVolume(volume); }

 private:
  EngineExports* engine_;
};

bool IsLocalStorePath(std::u16string_view path) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  switch (platform::GetDriveType(path.substr(0, 3))) {
    case platform::DRIVE_FIXED:
    case platform::DRIVE_REMOVABLE:
    case platform::DRIVE_CDROM:
      return true;
    default:
      return false;
  }
}

CRestoreVolDlg::CRestoreVolDlg(const RestoreDialogServices& services)
    : services_(services),
      window_(std::make_unique<ListRunWindow>(
          services.poster, &controls_.rows, &controls_.status, [this] { view_->Refresh(); },
          [this](std::u16string_view text) { view_->ShowMessage(text); },
          [this](std::u16string_view text) { return view_->AskYesNo(text); })),
      restorer_(std::make_unique<Restorer>(services.engine)) {}

CRestoreVolDlg::~CRestoreVolDlg() {
  // The dialog refuses to close while its worker runs; one here has ended or
  // is about to.
  m_hThread.reset();
  // The rows and the restore read the images "Select..." chose through its
  // mappings until the dialog closes.
  for (char16_t letter : mappings_) {
    BrowseContext context;
    context.Mapped = 1;
    context.Path[0] = letter;
    DeleteBrowseMapping(context);
  }
}

void CRestoreVolDlg::OnInitDialog(RestoreDialogView* view) {
  view_ = view;
  controls_.columns = m_mode == kModeSystemRecovery ? kSourceSizeColumn + 1 : kRestoreColumnCount;
  FillListFromFolder();
  view_->StartTimer(kDialogTimerMs);
}

void CRestoreVolDlg::FillListFromFolder() {
  if (std::optional<std::u16string> title = RestoreListTitle(m_path)) controls_.title = *title;
  controls_.rows.clear();
  EngineExports* engine = services_.engine;
  FillRowsFromFolder(
      m_path, /*propose=*/m_mode == kModeRestoreVolumes,
      [engine](const std::u16string& image, int64_t* length) {
        return engine->FindDriverLetter(image, length);
      },
      *services_.volumes, &controls_.rows);
  view_->Refresh();
}

void CRestoreVolDlg::OnDestinationChanged(int row, int column) {
  if (row < 0 || static_cast<size_t>(row) >= controls_.rows.size()) return;
  FillDestinationSizes(*services_.volumes, column, &controls_.rows[static_cast<size_t>(row)]);
  view_->Refresh();
}

void CRestoreVolDlg::OnRowChecked(int row, bool checked) {
  if (row < 0 || static_cast<size_t>(row) >= controls_.rows.size()) return;
  controls_.rows[static_cast<size_t>(row)].checked = checked;
}

void CRestoreVolDlg::OnBnClickedSelect() {
  if (m_hThread) return;
  BrowseContext context;
  context.Kind = BROWSE_RESELECT;
  context.Cursor = view_->GetCursorPos();
  OpenRecoveryPointRoot(&context);
  if (context.Mapped != 0) mappings_.push_back(context.Path[0]);
  platform::ItemIdList root;
  if (!GetBrowseRoot(&root)) return;
  std::array<char16_t, kBrowsePathUnits> path{};
  if (!RunBrowse(view_->WindowHandle(), root, context, kRecoveryPointInstruction, 0, path)) return;
  m_path = std::u16string(SettingsText(path));
  FillListFromFolder();
}

void CRestoreVolDlg::OnBnClickedRestore() {
  if (m_hThread) return;
  controls_.enabled = false;
  view_->EnableWindow(false);
  view_->Refresh();
  progress_ = view_->Progress();
  // The worker's copy of the list: the dialog stays disabled while it runs.
  auto thread = std::make_unique<WorkerThread>();
  if (!thread->Start([this, rows = controls_.rows] {
        return static_cast<uint32_t>(RestoreThreadProc(rows));
      })) {
    // No thread: no timer would find it ended and enable the dialog again.
    controls_.enabled = true;
    view_->EnableWindow(true);
    view_->Refresh();
    return;
  }
  m_hThread = std::move(thread);
}

int CRestoreVolDlg::RestoreThreadProc(std::vector<Row> rows) {
  m_handoff = RecoveryHandoff{};
  m_handoff.row_count = static_cast<uint32_t>(rows.size());
  SetHandoffText(m_handoff.recovery_point_path, m_path);
  RestoreRun run(m_path, RunRows(rows), window_.get(), restorer_.get(), progress_);
  if (m_mode == kModeRestoreVolumes) (void)run.CheckSizes();
  const bool local = IsLocalStorePath(m_path);
  if (local && !CheckImages(run)) return -1;
  if (m_mode == kModeSystemRecovery) {
    // A store on a share has no image check to say so: a preparation that
    // names no image would reboot into a CD with nothing to restore.
    if (std::none_of(run.rows().begin(), run.rows().end(),
                     [](const RestoreRow& r) { return r.checked; })) {
      window_->ShowMessage(kNothingSelectedText);
      return -1;
    }
    FillHandoff(run, local);
    return 0;
  }
  return run.LockAndRestore({.confirm = true, .show_summary = true});
}

bool CRestoreVolDlg::CheckImages(RestoreRun& run) {
  std::u16string message(kCheckText);
  bool passed = false;
  bool failed = false;
  for (size_t i = 0; i < run.rows().size(); ++i) {
    RestoreRow& row = run.rows()[i];
    if (!row.checked) continue;
    window_->SetStatus(platform::Format(kCheckingText, row.source));
    const std::u16string image = (m_path + u"\\" + row.source).substr(0, kRestorePathChars);
    // A null volume: the image is checked by a test attach.
    if (services_.engine->RestoreVolume(nullptr, image, /*report_progress=*/false) < 0) {
      row.checked = false;
      window_->Uncheck(static_cast<int>(i));
      message += row.source + u" ";
      failed = true;
    } else {
      passed = true;
    }
  }
  if (passed) {
    if (!failed) return true;
    return window_->Ask(message + std::u16string(kCheckSomeFailedText)) == IDYES;
  }
  if (failed) {
    window_->ShowMessage(message + std::u16string(kCheckAllFailedText));
    return false;
  }
  window_->ShowMessage(kNothingSelectedText);
  return false;
}

void CRestoreVolDlg::FillHandoff(RestoreRun& run, bool local) {
  for (size_t i = 0; i < run.rows().size() && i < kHandoffRows; ++i) {
    if (!run.rows()[i].checked) continue;
    SetHandoffText(m_handoff.image_names[i],
                   std::u16string_view(run.rows()[i].source).substr(0, kImageNameChars));
  }
  if (local) {
    const std::u16string device{u'\\', u'\\', u'.', u'\\', m_path[0], u':'};
    platform::File volume = platform::CreateFile(
        device, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
        platform::OPEN_EXISTING, 0);
    std::array<uint8_t, kDiskExtentsBytes> extents{};
    uint32_t returned = 0;
    if (volume &&
        platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                  extents, &returned) &&
        returned >= platform::kDiskExtentsHeaderSize + platform::kDiskExtentSize) {
      // The first extent's 24 bytes as the system gave them.
      const uint8_t* e = extents.data() + platform::kDiskExtentsHeaderSize;
      m_handoff.store_extent.disk_number = platform::LoadLittleEndian32(e);
      std::copy(e + 4, e + 8, m_handoff.store_extent.padding.begin());
      m_handoff.store_extent.starting_offset =
          static_cast<int64_t>(platform::LoadLittleEndian64(e + 8));
      m_handoff.store_extent.extent_length =
          static_cast<int64_t>(platform::LoadLittleEndian64(e + 16));
    }
    return;
  }
  platform::RegKey key;
  if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) return;
  (void)ReadSettingsText(key, kDestinationValue, m_handoff.destination);
  (void)ReadSettingsText(key, kRemoteUsernameValue, m_handoff.remote_username);
  // Still enciphered: the recovery client deciphers it.
  (void)ReadSettingsBytes(key, kRemotePasswordValue, m_handoff.remote_password);
}

void CRestoreVolDlg::OnTimer() {
  if (!m_hThread || !m_hThread->ended()) return;
  controls_.enabled = true;
  view_->EnableWindow(true);
  const int32_t exit_code = static_cast<int32_t>(m_hThread->Join());
  m_hThread.reset();
  view_->Refresh();
  if (m_mode == kModeSystemRecovery && exit_code == 0) Reboot();
}

void CRestoreVolDlg::Reboot() {
  CRebootDlg dialog(services_.engine);
  if (view_->RunRebootDialog(&dialog) != IDOK) return;
  // Written on the first fixed drive that takes it; the restart follows
  // also when none did (the recovery client then starts without it).
  (void)WriteHandoffFile(m_handoff);
  if (!platform::InitiateSystemShutdown(kShutdownMachine, u"", 0, /*force_apps_closed=*/false,
                                        /*reboot=*/true)) {
    view_->ShowMessage(kRebootFailedText);
  }
}

void CRestoreVolDlg::OnCancel() {
  // A disabled window can still be closed on this platform; the worker
  // writes to the volumes and asks through the dialog until it ends.
  if (m_hThread) return;
  view_->EndDialog(IDCANCEL);
}

}  // namespace qvn
