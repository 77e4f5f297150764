#include "recovery/core/recovery_dialog.h"

#include <algorithm>
#include <utility>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "recovery/core/map_dialog.h"

namespace qvn {
namespace {

// Destination's 512 bytes, and the path built on it: 255 characters and
// the terminator.
constexpr size_t kPreselectionUnits = 256;

}  // namespace

int RecoveryBrowseCallbackProc(platform::BrowseWindow& window, uint32_t message,
                               const platform::ItemIdList* item, const BrowseContext& context) {
  if (message != platform::BFFM_INITIALIZED) {
    return BrowseCallbackProc(window, message, item, context);
  }
  BrowseContext initial = context;
  std::array<char16_t, kPreselectionUnits> path{};
  {
    platform::RegKey key;
    if (OpenSettingsKey(platform::KEY_READ, &key) == platform::ERROR_SUCCESS) {
      // A value that fills the buffer is cut before its last unit: the text
      // stays terminated.
      (void)ReadSettingsText(key, kDestinationValue, path);
    }
  }
  if (path[0] != 0) AppendRecoveryPointTail(path);
  platform::CopyTruncated(initial.Path, SettingsText(path));
  return BrowseCallbackProc(window, message, item, initial);
}

CQVNDRClientDlg::CQVNDRClientDlg(const RecoveryServices& services)
    : services_(services),
      window_(std::make_unique<ListRunWindow>(
          services.poster, &controls_.rows, &controls_.status, [this] { view_->Refresh(); },
          [this](std::u16string_view text) { view_->ShowMessage(text); },
          [this](std::u16string_view text) { return view_->Ask(text); })) {}

CQVNDRClientDlg::~CQVNDRClientDlg() {
  // The dialog refuses to close while its worker runs; one here has ended or
  // is about to.
  if (worker_) (void)worker_->Join();
}

void CQVNDRClientDlg::OnInitDialog(RecoveryDialogView* view) {
  view_ = view;
  controls_.reboot = true;
  view_->StartTimer(kRecoveryTimerMs);
  if (FillListFromHandoff() == 1) view_->PostAutoStart();
  view_->Refresh();
}

void CQVNDRClientDlg::SetTitleFromPath() {
  if (std::optional<std::u16string> title = RestoreListTitle(m_path)) controls_.title = *title;
}

FindImageVolume CQVNDRClientDlg::Finder() const {
  RecoveryEngine* engine = services_.engine;
  return [engine](const std::u16string& image, int64_t* length) {
    return engine->FindDriverLetter(image, length);
  };
}

int CQVNDRClientDlg::FillListFromHandoff() {
  SetTitleFromPath();
  controls_.rows.clear();
  const size_t count = std::min<size_t>(m_handoff.row_count, kRestoreRows);
  bool added = false;
  for (size_t i = 0; i < count; ++i) {
    const std::u16string name = HandoffText(m_handoff.image_names[i]).substr(0, kImageNameChars);
    if (name.empty()) continue;
    const std::u16string image = (m_path + u"\\" + name).substr(0, kRestorePathChars);
    added = AddRestoreRow(name, image, /*checked=*/true, /*propose=*/true, Finder(),
                          *services_.volumes, &controls_.rows) ||
            added;
  }
  return added ? 1 : 0;
}

void CQVNDRClientDlg::FillListFromFolder() {
  SetTitleFromPath();
  controls_.rows.clear();
  FillRowsFromFolder(m_path, /*propose=*/true, Finder(), *services_.volumes, &controls_.rows);
}

void CQVNDRClientDlg::OnDestinationChanged(int row, int column) {
  if (row < 0 || static_cast<size_t>(row) >= controls_.rows.size()) return;
  FillDestinationSizes(*services_.volumes, column, &controls_.rows[static_cast<size_t>(row)]);
}

void CQVNDRClientDlg::OnAutoStart() {
  m_autoStartDlg = std::make_unique<CAutoStartDlg>();
  const int result = view_->RunAutoStart(m_autoStartDlg.get());
  m_autoStartDlg.reset();
  if (result != IDOK) return;  // the rows stay; the user works by hand
  m_auto = 1;
  view_->PostRestore();
}

void CQVNDRClientDlg::OnTimer() {
  if (m_autoStartDlg && m_autoStartDlg->view() != nullptr) {
    if (m_countdown > 0) {
      m_autoStartDlg->controls().text = platform::Format(kCountdownText, m_countdown);
      --m_countdown;
      m_autoStartDlg->view()->Refresh();
    } else {
      m_autoStartDlg->view()->PostOk();
    }
  }
  if (worker_ && worker_->ended()) {
    const int exit_code = static_cast<int>(worker_->Join());
    worker_.reset();
    m_auto = 0;
    controls_.enabled = true;
    view_->Refresh();
    if (exit_code == 0 && controls_.reboot) services_.runner->Run(kRebootCommand);
  }
}

void CQVNDRClientDlg::OnBnClickedRestore() {
  if (worker_) return;
  controls_.enabled = false;
  view_->Refresh();
  // The worker's copy of the list: the dialog stays disabled while it runs.
  auto run = std::make_shared<RestoreRun>(m_path, RunRows(controls_.rows), window_.get(),
                                          services_.engine, view_->Progress());
  const bool automatic = m_auto != 0;
  const bool reboot = controls_.reboot;
  auto worker = std::make_unique<WorkerThread>();
  if (!worker->Start([this, run, automatic, reboot] {
        return static_cast<uint32_t>(RestoreThreadProc(*run, automatic, reboot));
      })) {
    // No thread: nothing was locked or written, and no timer would find a
    // worker ended and enable the dialog again.
    m_auto = 0;
    controls_.enabled = true;
    view_->Refresh();
    return;
  }
  worker_ = std::move(worker);
}

int CQVNDRClientDlg::RestoreThreadProc(RestoreRun& run, bool automatic, bool reboot) {
  return RunVolumeRestore(run, automatic, reboot);
}

void CQVNDRClientDlg::OnBnClickedMap() {
  // A fresh dialog each time: nothing typed is kept. The user chooses a
  // recovery point on what it connected with Select....
  CMapDlg map(services_.runner);
  (void)view_->RunMapDialog(&map);
}

void CQVNDRClientDlg::OnBnClickedSelect() {
  if (worker_) return;
  BrowseContext context;
  context.Kind = BROWSE_RESELECT;
  context.Cursor = view_->GetCursorPos();
  platform::ItemIdList root;
  if (!GetBrowseRoot(&root)) return;
  std::array<char16_t, kBrowsePathUnits> path{};
  const bool chosen = RunBrowse(
      view_->WindowHandle(), root,
      [&context](platform::BrowseWindow& window, uint32_t message,
                 const platform::ItemIdList* item) {
        return RecoveryBrowseCallbackProc(window, message, item, context);
      },
      kRecoveryPointInstruction, 0, path);
  if (!chosen) return;
  // Automatic mode is left as it is: the countdown's run cleared it when it
  // was reaped, so a restore from here asks as any the user starts.
  m_path = std::u16string(SettingsText(path));
  FillListFromFolder();
  view_->Refresh();
}

void CQVNDRClientDlg::OnCancel() {
  // A disabled window can still be closed on this platform; the worker
  // writes to the volumes and asks through the dialog until it ends.
  if (worker_) return;
  view_->EndDialog(IDCANCEL);
}

}  // namespace qvn
