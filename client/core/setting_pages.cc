/*
 * Moves the settings sheet's values between each page's members and its control states, and
 * handles the clicks and notifications that change them. PropertyPage drives this: Create fills
 * the controls once, DefaultNotify saves them when a page is left and reloads them when it is
 * shown again, and each page's DoDataExchange does the copying. The source list and the
 * destination choice stay outside that exchange; SourceFromControls and DestinationFromControls
 * work their values out from the controls on request. Handlers change the control state first and
 * then call Refresh, which has the view show it.
 */
#include "client/core/setting_pages.h"

#include <climits>
#include <cstdint>

#include "client/core/account_dialog.h"
#include "client/core/volume_utils.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

inline constexpr size_t kHelpPathChars = 255;  // a 256-character buffer

std::u16string Decimal(int value) { return platform::Format(u"%d", value); }

// The integer text binding: an optional sign and digits that fit an int.
bool ParseInteger(std::u16string_view text, int* value) {
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
    negative = text[0] == u'-';
    at = 1;
  }
  // Refuses an empty text and a sign with no digits after it.
  if (at == text.size()) return false;
  int64_t v = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < u'0' || text[at] > u'9') return false;
    v = v * 10 + (text[at] - u'0');
    // Lets 2147483648 through, since a minus sign turns it into INT_MIN; the range test after the
    // loop refuses it without one. Stopping here also keeps v from overflowing on a long run of
    // digits.
    if (v > int64_t{INT_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

std::u16string DriveText(char16_t letter) { return std::u16string{letter, u':'}; }

char16_t SystemDriveLetter(Volumes& volumes) {
  const std::u16string system = volumes.SystemDirectory();
  return system.empty() ? u'\0' : platform::FoldCase(system[0]);
}

}  // namespace

std::u16string MaintainTimeItem(int index) {
  // Two items per hour: index 47 gives hour 23 and, being odd, minute 30, so "23:30".
  return platform::Format(u"%02d:%02d", index / 2, index % 2 != 0 ? 30 : 0);
}

void OpenHelpFile(HelpOpener& help) {
  const std::u16string program = platform::GetModuleFileName();
  const size_t slash = program.rfind(u'\\');
  if (program.empty() || slash == std::u16string::npos) return;
  std::u16string path = program.substr(0, slash) + u"\\Quorvane.chm";
  if (path.size() > kHelpPathChars) path.resize(kHelpPathChars);
  help.Open(path);
}

// ---------------------------------------------------------------------------
// PropertyPage

void PropertyPage::Create(PageView* view) {
  // A set view_ is what marks the page as created, so a second call changes nothing. It is set
  // before OnInitDialog because the refreshes made there go through it.
  if (created()) return;
  view_ = view;
  OnInitDialog();
  // OnInitDialog may change controls after its own UpdateData has refreshed the view, as
  // CSettingPage does, so the view is refreshed once more.
  Refresh();
}

bool PropertyPage::UpdateData(bool save) {
  const bool ok = DoDataExchange(save);
  // Only a load changes the controls; a save reads them, so there is nothing new to show.
  if (!save) Refresh();
  return ok;
}

NotifyAnswer PropertyPage::OnNotify(PageNotify code) {
  if (code == PageNotify::kHelp) {
    OpenHelpFile(site_->Help());
    return {true, PSNRET_NOERROR};
  }
  return {};
}

bool PropertyPage::DefaultNotify(PageNotify code) {
  switch (code) {
    case PageNotify::kSetActive:
      // Create has already loaded the controls, so the first activation skips the reload. Later
      // ones reload what kKillActive saved.
      if (first_set_active_) {
        first_set_active_ = false;
      } else {
        UpdateData(false);
      }
      return true;
    case PageNotify::kKillActive:
      return UpdateData(true);
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// CSettingPage

bool CSettingPage::ExchangeNumber(bool save, std::u16string* text, int* member, int control_id) {
  // On a save, ParseInteger writes the member only when the whole text is valid, so a refused
  // field leaves the old value in place.
  if (!save) {
    *text = Decimal(*member);
    return true;
  }
  if (!ParseInteger(*text, member)) {
    site_->Messages().ShowMessage(kIntegerPrompt);
    if (view_ != nullptr) view_->Focus(control_id);
    return false;
  }
  return true;
}

bool CSettingPage::DoDataExchange(bool save) {
  if (save) {
    // An empty selection (a stored value outside the list) keeps the value.
    if (controls_.frequency >= 0) m_nFrequency = controls_.frequency;
    if (controls_.maintain_time >= 0) m_nMaintainTime = controls_.maintain_time;
  } else {
    // A value outside the list shows as no selection, and the save branch skips -1. A stored
    // frequency of 12, with nine items, therefore survives a load and a save unchanged.
    controls_.frequency =
        m_nFrequency >= 0 && m_nFrequency < static_cast<int>(kFrequencyItems.size()) ? m_nFrequency
                                                                                     : -1;
    controls_.maintain_time =
        m_nMaintainTime >= 0 && m_nMaintainTime < kMaintainTimeItems ? m_nMaintainTime : -1;
  }
  // The chain stops at the first refused field, so the user sees one prompt at a time. Fields
  // before it are already in their members: with "7", "x" and "5", the daily days become 7, the
  // prompt is for the second field and the third is not read.
  return ExchangeNumber(save, &controls_.daily_prune_days, &m_nDailyPruneDays,
                        IDC_DAILY_PRUNE_DAYS) &&
         ExchangeNumber(save, &controls_.prune_days, &m_nPruneDays, IDC_PRUNE_DAYS) &&
         ExchangeNumber(save, &controls_.space_present, &m_nSpacePresent, IDC_SPACE_PRESENT);
}

void CSettingPage::OnInitDialog() {
  UpdateData(false);
  // Zero stands for the limit being off, so the check box and the field's enabled state are
  // derived from the number rather than stored.
  if (m_nSpacePresent == 0) {
    controls_.space_present_enabled = false;
    controls_.prune_always = false;
  } else {
    controls_.space_present_enabled = true;
    controls_.prune_always = true;
  }
  controls_.run_option_visible = m_bShowRunOption != 0;
  controls_.run_option = false;
}

void CSettingPage::OnPruneAlwaysClicked() {
  // Ticking only enables the field and leaves its number alone. A number still at 0 when the page
  // is created again would show the box cleared.
  if (controls_.prune_always) {
    controls_.space_present_enabled = true;
  } else {
    // The members back into every control of the page: edits made here since
    // the page was last left are replaced as well.
    m_nSpacePresent = 0;
    UpdateData(false);
    controls_.space_present_enabled = false;
  }
  Refresh();
}

void CSettingPage::OnChangeSystemAccount() {
  CChgAccountDlg dialog(&site_->Logon());
  dialog.m_nMode = 0;
  dialog.m_strUser = m_strUser;
  dialog.m_strPassword = m_strPassword;
  // The dialog works on copies, so any answer but IDOK leaves the account as it was.
  if (site_->RunAccountDialog(&dialog) == IDOK) {
    m_strUser = dialog.m_strUser;
    // Wiped before the assignment, which might otherwise free or partly reuse a buffer still
    // holding the old password.
    WipeText(&m_strPassword);
    m_strPassword = dialog.m_strPassword;
  }
}

NotifyAnswer CSettingPage::OnNotify(PageNotify code) {
  switch (code) {
    case PageNotify::kApply:
      // Without a main window there is nothing to save to or hide, and the notification is left to
      // the platform.
      if (!site_->HasMainWindow()) return {};
      site_->SendSaveSettings();
      site_->HideMainWindow();
      // This answer to an apply keeps the sheet open; the window is hidden instead, so the pages
      // and their members live on.
      return {true, PSNRET_INVALID_NOCHANGEPAGE};
    case PageNotify::kReset:
      if (!site_->HasMainWindow()) return {};
      site_->HideMainWindow();
      return {true, PSNRET_INVALID_NOCHANGEPAGE};
    default:
      return PropertyPage::OnNotify(code);
  }
}

// ---------------------------------------------------------------------------
// CSourcePage

void CSourcePage::OnInitDialog() { FillSourceList(); }

void CSourcePage::FillSourceList() {
  controls_.rows.clear();
  Volumes& volumes = site_->VolumeFacts();
  const char16_t system = SystemDriveLetter(volumes);
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    std::u16string label;
    if (!volumes.UsableLabel(letter, false, true, &label)) continue;
    Row row;
    row.label = label + u" (" + DriveText(letter) + u")";
    // The stored value is a string of drive letters: "CE" ticks C and E. "*" contains no letter
    // and ticks nothing.
    row.checked = m_strSource.find(letter) != std::u16string::npos;
    if (letter == system) {
      row.status = u"System";
      // With nothing stored, the system drive is the default choice.
      if (m_strSource.empty()) row.checked = true;
    }
    row.size = FormatSize(static_cast<int64_t>(volumes.TotalBytes(letter)));
    row.letter = letter;
    controls_.rows.push_back(std::move(row));
  }
  if (m_strSource == u"*") {
    controls_.full_server = true;
    controls_.custom = false;
    controls_.list_enabled = false;
  } else {
    controls_.full_server = false;
    controls_.custom = true;
    controls_.list_enabled = true;
    // Brings the member in line with the rows just built. A stored "CQ" becomes "C" when Q is not
    // listed, and an empty value becomes the system drive's letter if that drive is listed.
    m_strSource = SourceFromControls();
  }
  controls_.exclude_dest = m_bIncludeDest == 0;
  Refresh();
}

void CSourcePage::OnFullServer() {
  controls_.full_server = true;
  controls_.custom = false;
  controls_.list_enabled = false;
  // The ticks are dropped, not remembered, so going back to OnCustom starts with no row ticked.
  for (Row& row : controls_.rows) row.checked = false;
  Refresh();
}

void CSourcePage::OnCustom() {
  controls_.full_server = false;
  controls_.custom = true;
  controls_.list_enabled = true;
  Refresh();
}

void CSourcePage::OnRowChecked(size_t row, bool checked) {
  if (row < controls_.rows.size() && controls_.list_enabled) controls_.rows[row].checked = checked;
  // Refreshes even when the change was refused, so the view shows the row's kept state again.
  Refresh();
}

std::u16string CSourcePage::SourceFromControls() const {
  if (controls_.full_server) return u"*";
  std::u16string letters;
  for (const Row& row : controls_.rows) {
    if (row.checked) letters.push_back(row.letter);
  }
  return letters;
}

// ---------------------------------------------------------------------------
// CDestPage

void CDestPage::OnInitDialog() {
  UpdateData(false);
  FillDestinationList();
}

// Binds only the remote credentials. The drive and the share path are read by
// DestinationFromControls instead.
bool CDestPage::DoDataExchange(bool save) {
  if (save) {
    m_strRemoteUser = controls_.remote_user;
    m_strRemotePassword = controls_.remote_password;
  } else {
    controls_.remote_user = m_strRemoteUser;
    controls_.remote_password = m_strRemotePassword;
  }
  return true;
}

void CDestPage::FillDestinationList() {
  // An empty destination means local. Any other value counts as a share path until the loop finds
  // the listed drive it names.
  m_bLocal = m_strDestination.empty() ? 1 : 0;
  int best = -1;
  uint64_t best_free = 0;
  controls_.drives.clear();
  controls_.selection = -1;
  controls_.free_space = std::u16string(kFreeSpaceInitial);
  Volumes& volumes = site_->VolumeFacts();
  const char16_t system = SystemDriveLetter(volumes);
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    std::u16string label;
    if (!volumes.UsableLabel(letter, true, true, &label)) continue;
    const uint64_t free_bytes = volumes.TotalFreeBytes(letter);
    Drive drive;
    drive.label = label + u" (" + DriveText(letter) + u")";
    // The text must begin with the drive, such as "E:", because DestinationFromControls takes its
    // first two characters as the destination. The cut below removes only the end.
    drive.free_text = platform::Format(u"%s Free space: %s", DriveText(letter),
                                       FormatSize(static_cast<int64_t>(free_bytes)));
    if (drive.free_text.size() > kFreeSpaceTextChars) drive.free_text.resize(kFreeSpaceTextChars);
    const int index = static_cast<int>(controls_.drives.size());
    controls_.drives.push_back(std::move(drive));
    if (m_strDestination.size() == 2 && m_strDestination[0] == letter &&
        m_strDestination[1] == u':') {
      m_bLocal = 1;
      best = index;
      // The largest possible value keeps later drives from displacing the stored one, however much
      // room they have.
      best_free = UINT64_MAX;
    }
    // The system drive counts as having no room; among equals the later
    // letter wins, and the first usable drive is always a candidate.
    const uint64_t choice_free = letter == system ? 0 : free_bytes;
    // With system drive C, and D and E both 50 GB free, the choice goes from C (counted as 0) to D
    // and then to E. If C is the only drive, 0 >= 0 still selects it.
    if (choice_free >= best_free) {
      best = index;
      best_free = choice_free;
    }
  }
  if (best >= 0) {
    controls_.free_space = controls_.drives[static_cast<size_t>(best)].free_text;
    controls_.selection = best;
  }
  ShowLocalState(m_bLocal != 0);
  if (m_bLocal == 0) controls_.share_path = m_strDestination.substr(0, kSharePathChars);
  Refresh();
}

void CDestPage::ShowLocalState(bool local) {
  controls_.local = local;
  controls_.remote = !local;
  controls_.drives_enabled = local;
  controls_.share_path_enabled = !local;
  controls_.remote_user_enabled = !local;
  controls_.remote_password_enabled = !local;
}

void CDestPage::OnLocal() {
  m_bLocal = 1;
  ShowLocalState(true);
  Refresh();
}

void CDestPage::OnRemote() {
  m_bLocal = 0;
  ShowLocalState(false);
  Refresh();
}

void CDestPage::OnDriveSelected(int index) {
  // Also turns away -1, the index for no selection, so the previous drive and its text stay.
  if (index < 0 || index >= static_cast<int>(controls_.drives.size())) return;
  controls_.selection = index;
  controls_.free_space = controls_.drives[static_cast<size_t>(index)].free_text;
  Refresh();
}

std::u16string CDestPage::DestinationFromControls() const {
  if (m_bLocal == 0) return controls_.share_path.substr(0, kSharePathChars);
  // No drive qualified: the free-space text names none, and the stored
  // destination stays as it is.
  if (controls_.drives.empty()) return m_strDestination;
  // Once FillDestinationList has listed a drive, one is always selected, so this text is a drive's
  // and not the initial "Free space: ".
  return controls_.free_space.substr(0, 2);
}

}  // namespace qvn
