// Stand-ins for the desktop client's seams (client/core/client_seams.h) that
// record what the presenters did: the tray and its balloons, the engine's
// status word and mount table, the listed volumes, the logon, the help
// opener, queued calls, and the sheet's and pages' windows. Header only, so
// the test support library needs no client code.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/core/account_dialog.h"
#include "client/core/client_seams.h"
#include "client/core/command_dialogs.h"
#include "client/core/dialog_view.h"
#include "client/core/reboot_dialog.h"
#include "client/core/restore_dialog.h"
#include "client/core/setting_pages.h"
#include "client/core/sheet.h"

namespace qvn::test {

struct Balloon {
  std::u16string title;
  std::u16string text;
  uint32_t kind = 0;
};

class FakeTray : public TrayIcon {
 public:
  void Add(const TrayIconData& data) override {
    ++adds;
    shown = true;
    last = data;
  }
  void Modify(const TrayIconData& data) override {
    last = data;
    if ((data.uFlags & NIF_INFO) != 0)
      balloons.push_back({data.szInfoTitle, data.szInfo, data.dwInfoFlags});
  }
  void Delete(const TrayIconData& data) override { shown = false; }

  int adds = 0;
  bool shown = false;
  TrayIconData last;
  std::vector<Balloon> balloons;
};

// GetBackupStatus answers the queued values in turn, then the last one again.
class FakeEngine : public EngineExports {
 public:
  int32_t GetBackupStatus() override {
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.pop_front();
    }
    return status;
  }
  void GetMountDrivers(std::span<char16_t, 26> drives) override {
    ++mount_queries;
    std::copy(mounted.begin(), mounted.end(), drives.begin());
  }

  // The commands' exports: each call is recorded and answers its result.
  // |before_call| (when set) runs first, on the caller's thread: a test holds
  // a worker there.
  int32_t BackupNow(const std::u16string& name) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    backup_now_names.push_back(name);
    return backup_now_result;
  }
  int32_t GenerateVHDFile(const std::u16string& image, const std::u16string& folder) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    generated.emplace_back(image, folder);
    return generate_result;
  }
  int Mount(const std::u16string& path) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    mounts.push_back(path);
    return mount_result;
  }
  int Unmount(uint32_t index) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    unmounts.push_back(index);
    return unmount_result;
  }
  int32_t MakeISO() override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    ++make_iso_calls;
    return make_iso_result;
  }

  // The restore's exports. A lock hands out the letter as the handle, once
  // per letter until it is released; |lock_refused| letters get none.
  // RestoreVolume answers |check_results| (volume null) or |restore_results|
  // by the image's path, 0 when not listed; a success releases the volume.
  LockedVolume* LockVolume(const std::u16string& drive) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    const char16_t letter = drive.empty() ? 0 : drive[0];
    locks.push_back(letter);
    if (letter == 0 || lock_refused.count(letter) != 0 || held.count(letter) != 0) return nullptr;
    held.insert(letter);
    return reinterpret_cast<LockedVolume*>(static_cast<uintptr_t>(letter));
  }
  int32_t UnlockVolume(LockedVolume* volume) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const char16_t letter = Letter(volume);
    unlocked.push_back(letter);
    return held.erase(letter) != 0 ? 0 : -1;
  }
  int32_t RestoreVolume(LockedVolume* volume, const std::u16string& image,
                        bool report_progress) override {
    Called();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (volume == nullptr) {
      checked.push_back(image);
      auto it = check_results.find(image);
      return it == check_results.end() ? 0 : it->second;
    }
    const char16_t letter = Letter(volume);
    restored.emplace_back(letter, image);
    progress_reported.push_back(report_progress);
    auto it = restore_results.find(image);
    const int32_t result = it == restore_results.end() ? 0 : it->second;
    if (result >= 0) held.erase(letter);
    return result;
  }
  int32_t FindDriverLetter(const std::u16string& image, int64_t* length) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    found.push_back(image);
    auto it = volumes_of.find(image);
    if (it == volumes_of.end()) return -1;
    *length = it->second.second;
    return it->second.first;
  }

  std::deque<int32_t> statuses;
  int32_t status = 0;
  std::array<char16_t, 26> mounted{};
  int mount_queries = 0;

  std::function<void()> before_call;
  int32_t backup_now_result = 0;
  int32_t generate_result = 0;
  int mount_result = 0;
  int unmount_result = 0;
  int32_t make_iso_result = 0;
  std::vector<std::u16string> backup_now_names;
  std::vector<std::pair<std::u16string, std::u16string>> generated;  // image, folder
  std::vector<std::u16string> mounts;
  std::vector<uint32_t> unmounts;
  int make_iso_calls = 0;
  std::set<char16_t> lock_refused;
  std::map<std::u16string, int32_t> check_results;
  std::map<std::u16string, int32_t> restore_results;
  // FindDriverLetter's answers by image path: the drive index and the length.
  std::map<std::u16string, std::pair<int32_t, int64_t>> volumes_of;
  std::vector<char16_t> locks;  // every lock asked for
  std::set<char16_t> held;      // locked now
  std::vector<char16_t> unlocked;
  std::vector<std::u16string> checked;
  std::vector<std::pair<char16_t, std::u16string>> restored;  // every restore tried
  std::vector<bool> progress_reported;
  std::vector<std::u16string> found;

 private:
  static char16_t Letter(LockedVolume* volume) {
    return static_cast<char16_t>(reinterpret_cast<uintptr_t>(volume));
  }
  void Called() {
    if (before_call) before_call();
  }
  std::mutex mutex_;
};

struct FakeVolume {
  std::u16string label;  // empty: "Local Disk"
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  bool removable = false;
  bool ntfs = true;
  int64_t length = 0;  // the raw volume's length; 0 when it does not open
};

class FakeVolumes : public Volumes {
 public:
  bool UsableLabel(char16_t letter, bool allow_removable, bool require_ntfs,
                   std::u16string* label) override {
    auto it = drives.find(letter);
    if (it == drives.end()) return false;
    if (it->second.removable && !allow_removable) return false;
    if (require_ntfs && !it->second.ntfs) return false;
    *label = it->second.label.empty() ? u"Local Disk" : it->second.label;
    return true;
  }
  uint64_t TotalFreeBytes(char16_t letter) override {
    auto it = drives.find(letter);
    return it == drives.end() ? 0 : it->second.free_bytes;
  }
  uint64_t TotalBytes(char16_t letter) override {
    auto it = drives.find(letter);
    return it == drives.end() ? 0 : it->second.total_bytes;
  }
  std::u16string SystemDirectory() override { return system_directory; }
  int64_t VolumeLength(char16_t letter) override {
    auto it = drives.find(letter);
    return it == drives.end() ? 0 : it->second.length;
  }
  std::u16string VolumeLabel(char16_t letter) override {
    auto it = drives.find(letter);
    return it == drives.end() || it->second.label.empty() ? u"Local Disk" : it->second.label;
  }

  std::map<char16_t, FakeVolume> drives;
  std::u16string system_directory = u"C:\\WINDOWS\\system32";
};

// Accepts exactly the listed user and password pairs.
class FakeLogon : public AccountLogon {
 public:
  bool Logon(std::u16string_view user, std::u16string_view password) override {
    calls.emplace_back(user, password);
    for (const auto& [u, p] : accounts) {
      if (u == user && p == password) return true;
    }
    return false;
  }
  std::vector<std::pair<std::u16string, std::u16string>> accounts;
  std::vector<std::pair<std::u16string, std::u16string>> calls;
};

class FakeHelp : public HelpOpener {
 public:
  void Open(std::u16string_view path) override { opened.emplace_back(path); }
  std::vector<std::u16string> opened;
};

// Queued calls wait until the test runs them (as the program's loop would).
class FakePoster : public UiPoster {
 public:
  void Post(std::function<void()> work) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(work));
  }
  // Runs what was queued so far on the calling (the test's "interface") thread.
  int RunQueued() {
    std::vector<std::function<void()>> work;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      work.swap(queued_);
    }
    for (auto& w : work) w();
    return static_cast<int>(work.size());
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queued_;
};

class FakePageView : public PageView {
 public:
  void Refresh() override { ++refreshes; }
  void Focus(int control_id) override { focused = control_id; }
  int refreshes = 0;
  int focused = 0;
};

// The account dialog's window: the script types into the fields and presses
// OK or Cancel until the dialog ends.
class FakeAccountView : public AccountDialogView {
 public:
  void Refresh() override {}
  void FocusPassword() override { password_focused = true; }
  void EndDialog(int r) override { result = r; }
  void ShowMessage(std::u16string_view text) override { messages.emplace_back(text); }

  int result = 0;  // 0 while open
  bool password_focused = false;
  std::vector<std::u16string> messages;
};

// One try of an account dialog run: the texts typed, then OK (or Cancel).
struct AccountTry {
  std::u16string user;  // typed only while the field is enabled
  std::u16string password;
  bool cancel = false;
};

// Runs |dialog| as its window would, with the user's |tries|; the dialog's
// result (IDCANCEL when the tries run out before it ended).
inline int RunAccountScript(CChgAccountDlg* dialog, const std::vector<AccountTry>& tries,
                            FakeAccountView* view) {
  dialog->OnInitDialog(view);
  for (const AccountTry& t : tries) {
    if (view->result != 0) break;
    if (t.cancel) {
      dialog->OnCancel();
      break;
    }
    if (dialog->controls().user_enabled) dialog->controls().user = t.user;
    dialog->controls().password = t.password;
    dialog->OnOK();
  }
  return view->result != 0 ? view->result : IDCANCEL;
}

// A command dialog's window (client/core/dialog_view.h; |View| DialogView or
// one derived from it): records the boxes it owns and answers its questions
// from |answers| (No when they run out).
template <typename View>
class FakeDialogViewOf : public View {
 public:
  void Refresh() override { ++refreshes; }
  void EndDialog(int r) override { result = r; }
  Rect GetWindowRect() override { return rect; }
  void MoveWindow(int left, int top) override {
    rect = {left, top, left + (rect.right - rect.left), top + (rect.bottom - rect.top)};
  }
  Point GetCursorPos() override { return cursor; }
  platform::HWND WindowHandle() override { return reinterpret_cast<platform::HWND>(this); }
  void ShowMessage(std::u16string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    messages.emplace_back(text);
  }
  int AskYesNo(std::u16string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    questions.emplace_back(text);
    if (answers.empty()) return IDNO;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }

  int result = 0;  // 0 while open
  int refreshes = 0;
  Rect rect{0, 0, 300, 120};
  Point cursor{900, 650};
  std::vector<std::u16string> messages;
  std::vector<std::u16string> questions;
  std::deque<int> answers;

 private:
  std::mutex mutex_;
};
using FakeDialogView = FakeDialogViewOf<DialogView>;

// A dialog's window with a worker: enabled or not, its timer's period.
class FakeWorkerDialogView : public FakeDialogViewOf<WorkerDialogView> {
 public:
  void EnableWindow(bool enable) override { enabled = enable; }
  void StartTimer(uint32_t milliseconds) override { timer_ms = milliseconds; }
  bool enabled = true;
  uint32_t timer_ms = 0;
};

// The progress bar: every range and position shown.
class RecordingProgress : public ProgressView {
 public:
  void SetRange(int32_t maximum) override { steps.push_back(-maximum); }
  void SetPosition(int32_t position) override { steps.push_back(position); }
  std::vector<int32_t> steps;
};

// The restore dialog's window; the reboot dialog it runs answers
// |reboot_answer| after its OnInitDialog, or is played by |reboot_user|.
class FakeRestoreView : public FakeDialogViewOf<RestoreDialogView> {
 public:
  void EnableWindow(bool enable) override { enabled = enable; }
  void StartTimer(uint32_t milliseconds) override { timer_ms = milliseconds; }
  std::weak_ptr<ProgressView> Progress() override { return progress; }
  int RunRebootDialog(CRebootDlg* dialog) override {
    ++reboot_runs;
    FakeWorkerDialogView view;
    dialog->OnInitDialog(&view);
    if (reboot_user) {
      reboot_user(dialog, &view);
    } else if (reboot_answer == IDOK) {
      dialog->OnOK();
    } else {
      dialog->OnCancel();
    }
    return view.result != 0 ? view.result : IDCANCEL;
  }

  std::function<void(CRebootDlg*, FakeWorkerDialogView*)> reboot_user;
  bool enabled = true;
  uint32_t timer_ms = 0;
  int reboot_answer = IDCANCEL;
  int reboot_runs = 0;
  std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
};

class FakeSheetView : public SheetView {
 public:
  PageView* PageWindow(int index) override { return &pages[static_cast<size_t>(index)]; }
  void SetActivePage(int index) override { active = index; }
  void ShowWindow(bool show) override {
    visible = show;
    if (show) ++shows;
  }
  void SendToBottom() override { sent_to_bottom = true; }
  void BringToTop() override {}
  Rect GetWindowRect() override { return rect; }
  void MoveWindow(int left, int top) override {
    rect = {left, top, left + (rect.right - rect.left), top + (rect.bottom - rect.top)};
  }
  Point GetCursorPos() override { return cursor; }
  uint32_t TrackPopupMenu(const std::vector<MenuItem>& menu, Point at) override {
    menus.push_back(menu);
    menu_at = at;
    return menu_choice;
  }
  void PostCommand(uint32_t id) override { posted.push_back(id); }
  void StartTimer(uint32_t milliseconds) override { timer_ms = milliseconds; }
  void EndSheet() override { ended = true; }
  int RunAccountDialog(CChgAccountDlg* dialog) override {
    ++account_runs;
    account_modes.push_back(dialog->m_nMode);
    account_users.push_back(dialog->m_strUser);
    FakeAccountView view;
    const int result = RunAccountScript(dialog, account_tries, &view);
    for (const std::u16string& m : view.messages) messages.push_back(m);
    return result;
  }
  // The command dialogs: OnInitDialog, then the user's script (typing and
  // pressing buttons); IDCANCEL when the script leaves the dialog open.
  int RunBackupNowDialog(CBackupNowDlg* dialog) override {
    return RunDialog(dialog, backup_now_user, &backup_now_views);
  }
  int RunGenVhdFileDialog(CGenVHDFileDlg* dialog) override {
    return RunDialog(dialog, gen_vhd_user, &gen_vhd_views);
  }
  // The restore dialog: |restore_user| plays the user and the interface
  // thread while it is open (it ticks rows, presses buttons, runs the
  // dialog's timer and the queued calls of its worker).
  int RunRestoreDialog(CRestoreVolDlg* dialog) override {
    ++restore_runs;
    restore_modes.push_back(dialog->m_mode);
    restore_paths.push_back(dialog->m_path);
    return restore_user ? restore_user(dialog) : IDCANCEL;
  }
  platform::HWND WindowHandle() override { return reinterpret_cast<platform::HWND>(this); }
  void ShowMessage(std::u16string_view text) override { messages.emplace_back(text); }
  int AskYesNo(std::u16string_view text) override {
    questions.emplace_back(text);
    if (answers.empty()) return IDNO;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }

  template <typename Dialog>
  int RunDialog(Dialog* dialog, const std::function<void(Dialog*, FakeDialogView*)>& user,
                std::deque<FakeDialogView>* views) {
    views->emplace_back();
    FakeDialogView* view = &views->back();
    view->cursor = cursor;
    dialog->OnInitDialog(view);
    if (user) user(dialog, view);
    return view->result != 0 ? view->result : IDCANCEL;
  }

  std::function<void(CBackupNowDlg*, FakeDialogView*)> backup_now_user;
  std::function<void(CGenVHDFileDlg*, FakeDialogView*)> gen_vhd_user;
  std::deque<FakeDialogView> backup_now_views;
  std::deque<FakeDialogView> gen_vhd_views;
  std::function<int(CRestoreVolDlg*)> restore_user;
  int restore_runs = 0;
  std::vector<uint32_t> restore_modes;
  std::vector<std::u16string> restore_paths;
  std::vector<std::u16string> questions;
  std::deque<int> answers;

  std::array<FakePageView, 4> pages;
  int active = -1;
  bool visible = false;
  int shows = 0;
  bool sent_to_bottom = false;
  bool ended = false;
  Rect rect{100, 100, 500, 400};
  Point cursor{1000, 700};
  std::vector<std::vector<MenuItem>> menus;
  Point menu_at;
  uint32_t menu_choice = 0;
  std::vector<uint32_t> posted;
  uint32_t timer_ms = 0;
  int account_runs = 0;
  std::vector<int> account_modes;
  std::vector<std::u16string> account_users;
  std::vector<AccountTry> account_tries;  // the user's tries in every account dialog
  std::vector<std::u16string> messages;
};

// Every seam of the sheet as a fake.
struct FakeClientServices {
  FakeTray tray;
  FakeLogon logon;
  FakeEngine engine;
  FakeVolumes volumes;
  FakeHelp help;
  FakePoster poster;

  [[nodiscard]] ClientServices services() {
    ClientServices s;
    s.tray = &tray;
    s.logon = &logon;
    s.engine = &engine;
    s.volumes = &volumes;
    s.help = &help;
    s.poster = &poster;
    return s;
  }
};

}  // namespace qvn::test
