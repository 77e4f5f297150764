#include "client/core/restore_run.h"

#include <utility>

#include "client/core/client_seams.h"
#include "client/core/in_place_list.h"
#include "platform/text.h"

namespace qvn {

std::u16string DestinationDriveText(std::u16string_view cell) {
  const char16_t letter = DestinationLetter(cell);
  if (letter == 0) return {};
  return std::u16string{letter, u':', u' '};
}

RestoreRun::RestoreRun(std::u16string path, std::vector<RestoreRow> rows, RestoreRunWindow* window,
                       VolumeRestorer* restorer, std::weak_ptr<ProgressView> progress)
    : path_(std::move(path)),
      rows_(std::move(rows)),
      window_(window),
      restorer_(restorer),
      progress_(std::move(progress)) {}

void RestoreRun::Uncheck(size_t row) {
  rows_[row].checked = false;
  window_->Uncheck(static_cast<int>(row));
}

bool RestoreRun::CheckSizes() {
  bool unchecked = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const RestoreRow& row = rows_[i];
    if (!row.checked) continue;
    // Bytes, not the size texts: a file system's total is a little less than
    // its volume (an NTFS volume of 10 GiB reports 10 GiB - 4096), and the
    // texts' tenths of a GB would refuse a volume its own image came from
    // while letting one up to 100 MiB short pass.
    if (row.destination.size() <= kNoDestinationChars ||
        row.source_length > row.destination_length) {
      Uncheck(i);
      unchecked = true;
    }
  }
  if (unchecked) window_->ShowMessage(kTooSmallText);
  return unchecked;
}

int RestoreRun::LockAndRestore(const RestoreRunOptions& options) {
  restored_ = 0;
  // One volume per row: the list never holds more rows than this table.
  std::vector<LockedVolume*> locked(rows_.size(), nullptr);
  std::u16string message(kFailedToLockText);
  bool any_locked = false;
  bool any_failed = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].checked) continue;
    const std::u16string drive = DestinationDriveText(rows_[i].destination);
    if (drive.empty()) {
      Uncheck(i);
      continue;
    }
    locked[i] = restorer_->Lock(drive);
    if (locked[i] == nullptr) {
      Uncheck(i);
      message += drive;
      any_failed = true;
    } else {
      any_locked = true;
    }
  }
  if (!any_locked) {
    message += kNoVolumeLockedText;
    window_->ShowMessage(message);
    return -1;
  }

  int result = -1;
  std::u16string summary = u"Restore ";
  bool go_on = true;
  if (any_failed) {
    message += kSomeNotLockedText;
    go_on = window_->Ask(message) == IDYES;
  }
  if (go_on && options.confirm) go_on = window_->Ask(kAllDataText) == IDYES;
  if (go_on) {
    SetProgressTarget(progress_);
    bool stopped = false;
    for (size_t i = 0; i < rows_.size() && !stopped; ++i) {
      if (locked[i] == nullptr || rows_[i].destination.size() <= kNoDestinationChars) continue;
      const std::u16string drive = DestinationDriveText(rows_[i].destination);
      window_->SetStatus(platform::Format(kRestoringText, drive));
      const std::u16string image = (path_ + u"\\" + rows_[i].source).substr(0, kRestorePathChars);
      if (restorer_->Restore(locked[i], image) >= 0) {
        locked[i] = nullptr;  // released by the restore
        summary += drive;
        ++restored_;
        continue;
      }
      Uncheck(i);
      stopped = window_->Ask(platform::Format(kRestoreFailedText, drive)) != IDYES;
    }
    // A run in which no volume came back is no success, even when every
    // failure was answered Yes: the recovery client would reboot after it.
    if (!stopped && restored_ > 0) result = 0;
  }

  SetProgressTarget({});
  for (LockedVolume* volume : locked) {
    if (volume != nullptr) restorer_->Release(volume);
  }
  window_->SetStatus(kDoneText);
  if (restored_ > 0 && options.show_summary) window_->ShowMessage(summary + u"successfully.");
  return result;
}

int RunVolumeRestore(RestoreRun& run, bool automatic, bool reboot_when_finished) {
  run.CheckSizes();
  return run.LockAndRestore({.confirm = !automatic, .show_summary = !reboot_when_finished});
}

}  // namespace qvn
