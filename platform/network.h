// Network shares and their connections (doc/network.md).
//
// The host's share table (host.db) names each share "\\server\share" (any
// case), the Linux folder that holds its files and the account that may
// connect it, whose password is kept only as a salted SHA-512 crypt(3) hash.
// WNetAddConnection2 checks a connection against that table and answers with
// the Windows codes; a connected share makes "\\server\share\..." paths
// resolve to its folder (paths.h), and a connection with a local name makes
// that drive letter a DRIVE_REMOTE drive of the drive table over the folder.
//
// Connections belong to the host, as on Windows they belong to the logon
// session rather than to the process that made them: they are kept in
// host.db, so another process (the system's network-use command) can cancel
// them, and they stay until cancelled.
//
// Passwords are never logged, written to a command line or kept in the clear.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t NO_ERROR = 0;

// Result codes beyond error.h.
inline constexpr uint32_t ERROR_BAD_DEV_TYPE = 66;
inline constexpr uint32_t ERROR_NO_NETWORK = 1222;
inline constexpr uint32_t ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr uint32_t ERROR_OPEN_FILES = 2401;

// NETRESOURCE fields.
inline constexpr uint32_t RESOURCE_CONNECTED = 1;
inline constexpr uint32_t RESOURCE_GLOBALNET = 2;
inline constexpr uint32_t RESOURCE_REMEMBERED = 3;
inline constexpr uint32_t RESOURCETYPE_ANY = 0;
inline constexpr uint32_t RESOURCETYPE_DISK = 1;
inline constexpr uint32_t RESOURCETYPE_PRINT = 2;
inline constexpr uint32_t RESOURCEDISPLAYTYPE_GENERIC = 0;
inline constexpr uint32_t RESOURCEDISPLAYTYPE_SERVER = 2;
inline constexpr uint32_t RESOURCEDISPLAYTYPE_SHARE = 3;
inline constexpr uint32_t RESOURCEUSAGE_CONNECTABLE = 1;

// Connection flags (accepted; a connection never outlives the host's session
// table, so CONNECT_UPDATE_PROFILE remembers nothing further).
inline constexpr uint32_t CONNECT_UPDATE_PROFILE = 0x1;
inline constexpr uint32_t CONNECT_TEMPORARY = 0x4;
inline constexpr uint32_t CONNECT_INTERACTIVE = 0x8;

struct NetResource {
  uint32_t scope = RESOURCE_GLOBALNET;
  uint32_t type = RESOURCETYPE_DISK;
  uint32_t display_type = RESOURCEDISPLAYTYPE_SHARE;
  uint32_t usage = RESOURCEUSAGE_CONNECTABLE;
  std::u16string local_name;   // "Z:" or empty (no drive letter)
  std::u16string remote_name;  // "\\server\share" or "\\server\share\folder"
  std::u16string comment;
  std::u16string provider;
};

// Connects resource.remote_name with |user| ("user", "SERVER\user" or
// "user@domain"; empty: the credentials of a connection this host already has
// to that server, else none) and |password|. Returns NO_ERROR or (also set as
// the last error):
// - ERROR_BAD_DEVICE: the local name is not a drive letter and colon;
// - ERROR_ALREADY_ASSIGNED: the local letter is a drive already;
// - ERROR_BAD_DEV_TYPE: a resource type other than disk or any;
// - ERROR_BAD_NET_NAME: the remote name is no "\\server\share[\...]", or the
//   server has no such share, or its folder (or the folder named below it)
//   does not exist;
// - ERROR_BAD_NETPATH: no share of the host is on that server;
// - ERROR_SESSION_CREDENTIAL_CONFLICT: the host is connected to that server
//   under another account;
// - ERROR_BAD_USERNAME: a user text that names no account ("SERVER\");
// - ERROR_ACCESS_DENIED: no account given for a share that has one;
// - ERROR_LOGON_FAILURE: an account other than the share's;
// - ERROR_INVALID_PASSWORD: the share's account with a wrong password.
// Connecting the same remote name again without a local name is NO_ERROR.
// Test hooks: the results given to ScriptShareResults come first (one per
// call; NO_ERROR lets that call be checked as above), then the fault hook
// kNetConnect with the remote name as path.
[[nodiscard]] uint32_t WNetAddConnection2(const NetResource& resource, std::u16string_view password,
                                          std::u16string_view user, uint32_t flags);

// Cancels the connection of a local name ("Z:", which stops being a drive)
// or the connections without local name of a remote name. |flags| and
// |force| are accepted (open files do not hold a connection here). Returns
// NO_ERROR or ERROR_NOT_CONNECTED.
[[nodiscard]] uint32_t WNetCancelConnection2(std::u16string_view name, uint32_t flags, bool force);

// The next results of WNetAddConnection2 in this process, in order, ahead of
// any real check (an empty list clears the script). A child process reads a
// script from QVN_SHARE_RESULTS ("1219,0": decimal codes separated by
// commas) at its first connection attempt.
void ScriptShareResults(std::initializer_list<uint32_t> results);

// ------------------------------------------------------------ the share table

struct ShareEntry {
  std::u16string name;  // "\\server\share"
  std::string folder;   // Linux folder
  std::u16string user;  // account that may connect ("" any)
};
// Adds or replaces share |name|; the password is kept as a salted hash only.
// ERROR_BAD_NET_NAME for a name that is not "\\server\share".
bool AddShare(std::u16string_view name, std::string_view folder, std::u16string_view user,
              std::u16string_view password);
// ERROR_BAD_NET_NAME when there is no such share.
bool RemoveShare(std::u16string_view name);
[[nodiscard]] std::vector<ShareEntry> ListShares();
[[nodiscard]] std::optional<ShareEntry> FindShare(std::u16string_view name);

struct ShareConnection {
  std::u16string remote_name;  // as connected
  std::u16string local_name;   // "Z:" or empty
  std::u16string user;         // account name it was made with ("" none)
};
[[nodiscard]] std::vector<ShareConnection> ListConnections();

}  // namespace platform
