#include "recovery/core/map_dialog.h"

#include <algorithm>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/text.h"

namespace qvn {
namespace {

void Wipe(std::u16string* text) {
  std::fill(text->begin(), text->end(), u'\0');
  text->clear();
}

// Whether the host holds a connection of |remote| without a drive letter.
bool HasLetterlessConnection(std::u16string_view remote) {
  const std::vector<platform::ShareConnection> connections = platform::ListConnections();
  return std::any_of(connections.begin(), connections.end(), [remote](const auto& c) {
    return c.local_name.empty() && platform::EqualsIgnoreCase(c.remote_name, remote);
  });
}

}  // namespace

CMapDlg::~CMapDlg() {
  Wipe(&m_password);
  Wipe(&controls_.password);
}

void CMapDlg::UpdateData() {
  m_share = controls_.share;
  m_user = controls_.user;
  Wipe(&m_password);
  m_password = controls_.password;
}

uint32_t CMapDlg::Connect(std::u16string_view local) const {
  platform::NetResource share;
  share.type = platform::RESOURCETYPE_DISK;
  share.local_name = std::u16string(local);
  share.remote_name = m_share;
  return platform::WNetAddConnection2(share, m_password, m_user, 0);
}

void CMapDlg::OnOK() {
  UpdateData();
  // The share and the account are tried without a letter first, so that a
  // mistyped path or password leaves the connection Z: has (the store the
  // start connected, or an earlier Map) in place. Only a conflict with
  // another account on that server, which may be Z:'s own connection, needs
  // Z: gone before the new account can be tried.
  const bool had_letterless = HasLetterlessConnection(m_share);
  const uint32_t trial = Connect(u"");
  if (trial != platform::NO_ERROR && trial != platform::ERROR_SESSION_CREDENTIAL_CONFLICT) {
    view_->ShowMessage(kMapFailedText);
    return;
  }
  runner_->Run(kMapDeleteCommand);
  const uint32_t result = Connect(kMapLocalName);
  // Z: holds the server from now on (it also lent its account to a Z:
  // connection made without one); the trial's own connection goes.
  if (trial == platform::NO_ERROR && !had_letterless) {
    (void)platform::WNetCancelConnection2(m_share, 0, false);
  }
  // Z:\ reachable through another drive of that letter is no mapping of
  // the share.
  if (result != platform::NO_ERROR ||
      platform::GetFileAttributes(kMapRoot) == platform::INVALID_FILE_ATTRIBUTES) {
    view_->ShowMessage(kMapFailedText);
    return;
  }
  view_->EndDialog(IDOK);
}

}  // namespace qvn
