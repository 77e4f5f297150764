// What the desktop client's presenters reach outside themselves, each behind
// an interface so tests can stand in for it: the tray icon, message boxes,
// the account logon, the engine's exports, the volumes the lists offer, the
// help opener and the posting of work to the user-interface thread
// (doc/client.md). The production implementations are in client_services.h
// and host_volumes.h;
// the widgets in client/ui implement the tray, message boxes and posting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// A volume handle as the engine's LockVolume hands it out (engine/exports.h).
struct LockedVolume;

namespace qvn {

// The program's name: the caption of every message box.
inline constexpr std::u16string_view kAppName = u"QVNClient";

// Dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Screen coordinates (POINT, RECT).
struct Point {
  int x = 0;
  int y = 0;
};
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Message boxes of one owner window: caption kAppName, no icon.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // An OK button alone; returns when the user closed the box.
  virtual void ShowMessage(std::u16string_view text) = 0;
};

// Message boxes that also ask: Yes and No (MB_YESNO), IDYES or IDNO, No
// being the answer that stops (the close box and Esc answer No).
class QuestionBoxes : public MessageBoxes {
 public:
  [[nodiscard]] virtual int AskYesNo(std::u16string_view text) = 0;
};

// Tray icon data (NOTIFYICONDATAW as the sheet fills it).
inline constexpr uint32_t NIF_MESSAGE = 0x01;
inline constexpr uint32_t NIF_ICON = 0x02;
inline constexpr uint32_t NIF_TIP = 0x04;
inline constexpr uint32_t NIF_INFO = 0x10;
inline constexpr uint32_t NIIF_INFO = 1;
inline constexpr uint32_t NIIF_WARNING = 2;
inline constexpr uint32_t NIIF_ERROR = 3;
inline constexpr size_t kTipChars = 127;
inline constexpr size_t kInfoChars = 255;
inline constexpr size_t kInfoTitleChars = 63;

struct TrayIconData {
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  int hIcon = 0;  // icon resource number
  std::u16string szTip;
  std::u16string szInfo;
  std::u16string szInfoTitle;
  uint32_t uTimeout = 0;
  uint32_t dwInfoFlags = 0;
};

// The notification area (Shell_NotifyIconW).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void Add(const TrayIconData& data) = 0;     // NIM_ADD
  virtual void Modify(const TrayIconData& data) = 0;  // NIM_MODIFY: shows szInfo when NIF_INFO
  virtual void Delete(const TrayIconData& data) = 0;  // NIM_DELETE
};

// Checks an account by a logon; the token is closed at once.
class AccountLogon {
 public:
  virtual ~AccountLogon() = default;
  [[nodiscard]] virtual bool Logon(std::u16string_view user, std::u16string_view password) = 0;
};

// The exports of QVNDll the client calls. The commands' workers call them
// from their own threads.
class EngineExports {
 public:
  virtual ~EngineExports() = default;
  [[nodiscard]] virtual int32_t GetBackupStatus() = 0;
  // Entry i the letter of drive i when an image is mounted there, else 0.
  virtual void GetMountDrivers(std::span<char16_t, 26> drives) = 0;
  // 0 queued, -1 no service has started, -2 a request is pending.
  [[nodiscard]] virtual int32_t BackupNow(const std::u16string& name) = 0;
  // 0 the standalone VHD file is in place below |folder|, -1.
  [[nodiscard]] virtual int32_t GenerateVHDFile(const std::u16string& image,
                                                const std::u16string& folder) = 0;
  // The drive index 2..25, 0 mounted without a letter, negative on failure.
  [[nodiscard]] virtual int Mount(const std::u16string& path) = 0;
  // |index| a drive index, 26 or more every letter: 0, -1, -2, -3.
  [[nodiscard]] virtual int Unmount(uint32_t index) = 0;
  // 0 built, -1 no destination, -2 no Windows AIK, -3 no image produced.
  [[nodiscard]] virtual int32_t MakeISO() = 0;
  // The restore's exports: LockVolume (|drive|'s first character the
  // letter), the locked volume or null; UnlockVolume; RestoreVolume, 0 (the
  // volume released) or negative (it stays locked), with ReportProgress as
  // its progress when |report_progress|; a null |volume| checks the image by
  // a test attach. FindDriverLetter: the drive index 2..25 of the image's
  // volume, 0 none, negative when the image does not read; |*length| the
  // source volume's length recorded in the image.
  [[nodiscard]] virtual LockedVolume* LockVolume(const std::u16string& drive) = 0;
  virtual int32_t UnlockVolume(LockedVolume* volume) = 0;
  [[nodiscard]] virtual int32_t RestoreVolume(LockedVolume* volume, const std::u16string& image,
                                              bool report_progress) = 0;
  [[nodiscard]] virtual int32_t FindDriverLetter(const std::u16string& image, int64_t* length) = 0;
};

// The facts the Source and Destination pages list volumes by.
class Volumes {
 public:
  virtual ~Volumes() = default;
  // GetUsableVolumeLabel of the drive's root "X:\" with these options.
  [[nodiscard]] virtual bool UsableLabel(char16_t letter, bool allow_removable, bool require_ntfs,
                                         std::u16string* label) = 0;
  // GetDiskFreeSpaceExW of the root: total free bytes and total bytes, 0 on failure.
  [[nodiscard]] virtual uint64_t TotalFreeBytes(char16_t letter) = 0;
  [[nodiscard]] virtual uint64_t TotalBytes(char16_t letter) = 0;
  // GetSystemDirectoryW; its first character is the system drive's letter.
  [[nodiscard]] virtual std::u16string SystemDirectory() = 0;
  // The volume's length in bytes (IOCTL_DISK_GET_LENGTH_INFO of "\\.\X:"),
  // 0 when it does not open or answer: what a restore onto it must fit in.
  [[nodiscard]] virtual int64_t VolumeLength(char16_t letter) = 0;
  // GetVolumeInformationW's label of the root, "Local Disk" when it has none
  // (or cannot be read).
  [[nodiscard]] virtual std::u16string VolumeLabel(char16_t letter) = 0;
};

// ShellExecuteW with "open" and SW_SHOWNORMAL; the result is not checked.
class HelpOpener {
 public:
  virtual ~HelpOpener() = default;
  virtual void Open(std::u16string_view path) = 0;
};

// Runs work on the user-interface thread later (a queued call): the one way a
// worker thread reaches widgets and balloons.
class UiPoster {
 public:
  virtual ~UiPoster() = default;
  virtual void Post(std::function<void()> work) = 0;
};

}  // namespace qvn
