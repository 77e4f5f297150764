// The four pages of the settings sheet as presenters: General (CSettingPage),
// Source (CSourcePage), Destination (CDestPage) and About (CAboutPage). Each
// page keeps its members (the values the sheet loads into it and saves from
// it) and the state of its controls; a view (client/ui) shows the controls
// and hands the user's input back. The data exchange between members and
// controls, the validation and every control handler are here
// (doc/client.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_seams.h"

namespace qvn {

class CChgAccountDlg;

// Control ids the views and the focus requests use.
inline constexpr int IDC_PAGE_ICON = 1004;
inline constexpr int IDC_FREQUENCY = 1001;
inline constexpr int IDC_MAINTAIN_TIME = 1007;
inline constexpr int IDC_DAILY_PRUNE_DAYS = 1002;
inline constexpr int IDC_PRUNE_DAYS = 1003;
inline constexpr int IDC_SPACE_PRESENT = 1005;
inline constexpr int IDC_PRUNE_ALWAYS = 1011;
inline constexpr int IDC_CHANGE_ACCOUNT = 1000;
inline constexpr int IDC_RUN_OPTION = 1012;

// Page indices, in page order.
inline constexpr int kGeneralPage = 0;
inline constexpr int kSourcePage = 1;
inline constexpr int kDestinationPage = 2;
inline constexpr int kAboutPage = 3;
inline constexpr int kPageCount = 4;

// Page icons (icon resources) in page order General, Source, Destination, About.
inline constexpr std::array<int, 4> kPageIcons = {130, 133, 132, 131};

// The lists of the General page: index = Frequency, index = MaintainTime.
inline constexpr std::array<std::u16string_view, 9> kFrequencyItems = {
    u"Never",   u"15 minutes", u"30 minutes", u"1 hour",  u"2 hours",
    u"4 hours", u"8 hours",    u"12 hours",   u"24 hours"};
inline constexpr int kMaintainTimeItems = 48;
// "00:00", "00:30", ..., "23:30".
[[nodiscard]] std::u16string MaintainTimeItem(int index);

inline constexpr std::u16string_view kIntegerPrompt = u"Please enter an integer.";
inline constexpr std::u16string_view kFreeSpaceInitial = u"Free space: ";
inline constexpr size_t kFreeSpaceTextChars = 127;
inline constexpr size_t kSharePathChars = 255;

// Notifications of the sheet to its pages and their answers.
enum class PageNotify { kSetActive, kKillActive, kApply, kReset, kHelp };
inline constexpr int PSNRET_NOERROR = 0;
inline constexpr int PSNRET_INVALID_NOCHANGEPAGE = 2;
struct NotifyAnswer {
  bool handled = false;  // false: the platform's handling
  int result = PSNRET_NOERROR;
};

// What a page reaches of its sheet and of the application.
class PageSite {
 public:
  virtual ~PageSite() = default;
  // The application's main-window pointer is set.
  [[nodiscard]] virtual bool HasMainWindow() const = 0;
  // Sends WM_SAVE_SETTINGS to the main window (the whole save, synchronously).
  virtual void SendSaveSettings() = 0;
  virtual void HideMainWindow() = 0;
  // Runs |dialog| modally; IDOK or IDCANCEL.
  virtual int RunAccountDialog(CChgAccountDlg* dialog) = 0;
  [[nodiscard]] virtual MessageBoxes& Messages() = 0;
  [[nodiscard]] virtual HelpOpener& Help() = 0;
  [[nodiscard]] virtual Volumes& VolumeFacts() = 0;
  [[nodiscard]] virtual AccountLogon& Logon() = 0;
};

// A page's window: shows the page's controls again after the presenter
// changed them, and moves the focus.
class PageView {
 public:
  virtual ~PageView() = default;
  virtual void Refresh() = 0;
  virtual void Focus(int control_id) = 0;
};

// Opens "Quorvane.chm" beside the program (the pages' Help button).
void OpenHelpFile(HelpOpener& help);

class PropertyPage {
 public:
  explicit PropertyPage(PageSite* site) : site_(site) {}
  virtual ~PropertyPage() = default;
  PropertyPage(const PropertyPage&) = delete;
  PropertyPage& operator=(const PropertyPage&) = delete;

  [[nodiscard]] bool created() const { return view_ != nullptr; }
  // Creates the page's window: OnInitDialog. Once.
  void Create(PageView* view);
  // Members to controls (save false) or controls to members with validation
  // (save true; false after the prompt, the focus on the refused field).
  bool UpdateData(bool save);
  // The sheet's notifications; the platform's handling of kSetActive
  // refreshes the controls from the members (but at the first activation),
  // of kKillActive takes the controls over (false: the page stays).
  virtual NotifyAnswer OnNotify(PageNotify code);
  // The sheet's handling of a notification the page left to the platform.
  bool DefaultNotify(PageNotify code);

 protected:
  virtual void OnInitDialog() { UpdateData(false); }
  virtual bool DoDataExchange(bool save) = 0;
  void Refresh() const {
    if (view_ != nullptr) view_->Refresh();
  }

  PageSite* site_;
  PageView* view_ = nullptr;
  bool first_set_active_ = true;
};

// General: schedule, retention, the system account, the start at log-on.
class CSettingPage : public PropertyPage {
 public:
  struct Controls {
    int frequency = -1;               // 1001: selected index, -1 none
    int maintain_time = -1;           // 1007
    std::u16string daily_prune_days;  // 1002
    std::u16string prune_days;        // 1003
    std::u16string space_present;     // 1005
    bool space_present_enabled = true;
    bool prune_always = false;       // 1011
    bool run_option_visible = true;  // 1012
    bool run_option = false;
  };

  using PropertyPage::PropertyPage;

  int m_nFrequency = 0;
  int m_nMaintainTime = 0;
  int m_nDailyPruneDays = 0;
  int m_nPruneDays = 0;
  int m_nSpacePresent = 0;
  int m_bShowRunOption = 0;
  std::u16string m_strUser;
  std::u16string m_strPassword;  // plain

  [[nodiscard]] Controls& controls() { return controls_; }
  // Check box 1011 clicked (its new state in the controls).
  void OnPruneAlwaysClicked();
  // Button "Change System Account".
  void OnChangeSystemAccount();
  NotifyAnswer OnNotify(PageNotify code) override;

 protected:
  void OnInitDialog() override;
  bool DoDataExchange(bool save) override;

 private:
  bool ExchangeNumber(bool save, std::u16string* text, int* member, int control_id);
  Controls controls_;
};

// Source: which volumes the runs back up.
class CSourcePage : public PropertyPage {
 public:
  struct Row {
    std::u16string label;   // "Label (C:)"
    std::u16string status;  // "System" or empty
    std::u16string size;
    char16_t letter = 0;  // item data
    bool checked = false;
  };
  struct Controls {
    std::vector<Row> rows;     // list 1012
    bool full_server = false;  // 1000
    bool custom = false;       // 1001
    bool list_enabled = true;
    bool exclude_dest = false;  // 1011, hidden
  };

  using PropertyPage::PropertyPage;

  std::u16string m_strSource;
  int m_bIncludeDest = 0;

  [[nodiscard]] Controls& controls() { return controls_; }
  void FillSourceList();
  void OnFullServer();
  void OnCustom();
  // The user ticked or cleared row |row|.
  void OnRowChecked(size_t row, bool checked);
  // The Source value the controls stand for: "*" for Full Server, else the
  // letters of the checked rows in row order.
  [[nodiscard]] std::u16string SourceFromControls() const;

 protected:
  void OnInitDialog() override;
  bool DoDataExchange(bool save) override { return true; }

 private:
  Controls controls_;
};

// Destination: where the store lives.
class CDestPage : public PropertyPage {
 public:
  struct Drive {
    std::u16string label;      // "Label (E:)"
    std::u16string free_text;  // "E: Free space: 20.0 GB", the item's data
  };
  struct Controls {
    std::vector<Drive> drives;  // drop-down list 1002
    int selection = -1;
    std::u16string free_space{kFreeSpaceInitial};  // static 1007
    bool local = false;                            // radio 1015
    bool remote = false;                           // radio 1001
    bool drives_enabled = true;
    std::u16string share_path;  // edit 1003, not bound
    bool share_path_enabled = true;
    std::u16string remote_user;  // edit 1008
    bool remote_user_enabled = true;
    std::u16string remote_password;  // edit 1009
    bool remote_password_enabled = true;
  };

  using PropertyPage::PropertyPage;

  int m_bLocal = 0;
  std::u16string m_strDestination;
  std::u16string m_strRemoteUser;
  std::u16string m_strRemotePassword;  // plain

  [[nodiscard]] Controls& controls() { return controls_; }
  void FillDestinationList();
  void OnLocal();
  void OnRemote();
  void OnDriveSelected(int index);
  // The Destination value the controls stand for: in local mode the chosen
  // drive ("E:", the free-space text's first two characters), or
  // m_strDestination unchanged when no drive qualified; else the share path
  // field (up to 255 characters) whole.
  [[nodiscard]] std::u16string DestinationFromControls() const;

 protected:
  void OnInitDialog() override;
  bool DoDataExchange(bool save) override;

 private:
  void ShowLocalState(bool local);
  Controls controls_;
};

// About: the product's name and version.
class CAboutPage : public PropertyPage {
 public:
  using PropertyPage::PropertyPage;

 protected:
  bool DoDataExchange(bool save) override { return true; }
};

inline constexpr std::u16string_view kProductName = u"Quorvane";
inline constexpr std::u16string_view kVersionText = u"Version: 1.2";

}  // namespace qvn
