#include "recovery/core/recovery_dialog.h"

#include <algorithm>
#include <utility>

#include "client/core/in_place_list.h"
#include "client/core/ui_call.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvn {

// The dialog as the restore worker reaches it: each call runs on the
// user-interface thread and returns when it has.
class CQVNDRClientDlg::Window : public RestoreRunWindow {
 public:
  explicit Window(CQVNDRClientDlg* dialog) : dialog_(dialog) {}

  void Uncheck(int row) override {
    OnUi([this, row] {
      dialog_->controls_.rows[static_cast<size_t>(row)].checked = false;
      dialog_->view_->Refresh();
    });
  }
  void SetStatus(std::u16string_view text) override {
    OnUi([this, text] {
      dialog_->controls_.status = std::u16string(text);
      dialog_->view_->Refresh();
    });
  }
  void ShowMessage(std::u16string_view text) override {
    OnUi([this, text] { dialog_->view_->ShowMessage(text); });
  }
  int Ask(std::u16string_view text) override {
    return CallOnUiThread(*dialog_->services_.poster,
                          [this, text] { return dialog_->view_->Ask(text); });
  }

 private:
  template <typename Work>
  void OnUi(Work work) {
    CallOnUiThread(*dialog_->services_.poster, std::move(work));
  }
  CQVNDRClientDlg* dialog_;
};

CQVNDRClientDlg::CQVNDRClientDlg(const RecoveryServices& services)
    : services_(services), window_(std::make_unique<Window>(this)) {}

CQVNDRClientDlg::~CQVNDRClientDlg() {
  // The dialog refuses to close while its worker runs; one here has ended or
  // is about to.
  if (worker_) worker_->thread.join();
}

void CQVNDRClientDlg::OnInitDialog(RecoveryDialogView* view) {
  view_ = view;
  controls_.reboot = true;
  view_->StartTimer(kRecoveryTimerMs);
  if (FillListFromHandoff() == 1) view_->PostAutoStart();
  view_->Refresh();
}

void CQVNDRClientDlg::SetTitleFromPath() {
  const size_t slash = m_path.rfind(u'\\');
  if (slash == std::u16string::npos) return;
  controls_.title = (std::u16string(kRecoveryTitlePrefix) + m_path.substr(slash + 1))
                        .substr(0, kRecoveryTitleChars);
}

bool CQVNDRClientDlg::AddImageRow(const std::u16string& name, const std::u16string& image,
                                  bool checked) {
  int64_t length = 0;
  const int32_t index = services_.engine->FindDriverLetter(image, &length);
  if (index < 0) return false;
  Row row;
  row.checked = checked;
  row.text[kSourceColumn] = name;
  row.text[kSourceSizeColumn] = FormatSize(length);
  row.source_length = length;
  controls_.rows.push_back(std::move(row));
  const std::u16string system_directory = services_.volumes->SystemDirectory();
  const char16_t letter = static_cast<char16_t>(u'A' + index);
  // The running system's drive is never proposed: under Windows PE that is
  // the PE's own.
  if (index > 0 &&
      (system_directory.empty() || letter != platform::FoldCase(system_directory[0]))) {
    const int r = static_cast<int>(controls_.rows.size()) - 1;
    controls_.rows.back().text[kDestinationColumn] =
        DestinationText(services_.volumes->VolumeLabel(letter), letter);
    OnDestinationChanged(r, kDestinationColumn);
  }
  return true;
}

int CQVNDRClientDlg::FillListFromHandoff() {
  SetTitleFromPath();
  controls_.rows.clear();
  const size_t count = std::min<size_t>(m_handoff.row_count, kRecoveryRows);
  bool added = false;
  for (size_t i = 0; i < count; ++i) {
    const std::u16string name = HandoffText(m_handoff.image_names[i]).substr(0, kImageNameChars);
    if (name.empty()) continue;
    const std::u16string image = (m_path + u"\\" + name).substr(0, kRestorePathChars);
    added = AddImageRow(name, image, /*checked=*/true) || added;
  }
  return added ? 1 : 0;
}

void CQVNDRClientDlg::FillListFromFolder() {
  SetTitleFromPath();
  controls_.rows.clear();
  platform::FindData found;
  platform::FindHandle search = platform::FindFirstFile(m_path + u"\\*.qvn", &found);
  if (!search) return;
  do {
    // A folder holds one image per drive letter; a folder with more files
    // than that lists the first 26 the search gives.
    if (controls_.rows.size() >= kRecoveryRows) break;
    if (found.name.empty()) continue;
    const std::u16string image =
        (m_path + u"\\" + found.name[0] + u".qvn").substr(0, kRestorePathChars);
    (void)AddImageRow(found.name, image, /*checked=*/false);
  } while (platform::FindNextFile(search, &found));
}

void CQVNDRClientDlg::OnDestinationChanged(int row, int column) {
  if (row < 0 || static_cast<size_t>(row) >= controls_.rows.size()) return;
  Row& r = controls_.rows[static_cast<size_t>(row)];
  const char16_t letter = DestinationLetter(r.text[static_cast<size_t>(column)]);
  if (letter == 0) return;
  const uint64_t total = services_.volumes->TotalBytes(letter);
  const uint64_t free_bytes = services_.volumes->TotalFreeBytes(letter);
  r.text[kDestinationSizeColumn] = FormatSize(static_cast<int64_t>(total));
  r.text[kUsedSpaceColumn] = FormatSize(static_cast<int64_t>(total - free_bytes));
  // What the size check compares: the volume, not its file system's total.
  r.destination_length = services_.volumes->VolumeLength(letter);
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
  if (worker_ && worker_->ended.load()) {
    worker_->thread.join();
    const int exit_code = worker_->exit_code;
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
  std::vector<RestoreRow> rows;
  for (const Row& r : controls_.rows) {
    rows.push_back({r.checked, r.text[kSourceColumn], r.text[kDestinationColumn], r.source_length,
                    r.destination_length});
  }
  auto run = std::make_shared<RestoreRun>(m_path, std::move(rows), window_.get(), services_.engine,
                                          view_->Progress());
  const bool automatic = m_auto != 0;
  const bool reboot = controls_.reboot;
  worker_ = std::make_unique<Worker>();
  Worker* worker = worker_.get();
  worker->thread = std::thread([this, worker, run, automatic, reboot] {
    worker->exit_code = RestoreThreadProc(*run, automatic, reboot);
    worker->ended.store(true);
  });
}

int CQVNDRClientDlg::RestoreThreadProc(RestoreRun& run, bool automatic, bool reboot) {
  return RunVolumeRestore(run, automatic, reboot);
}

void CQVNDRClientDlg::OnCancel() {
  // A disabled window can still be closed on this platform; the worker
  // writes to the volumes and asks through the dialog until it ends.
  if (worker_) return;
  view_->EndDialog(IDCANCEL);
}

}  // namespace qvn
