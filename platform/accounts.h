// Accounts: logon through PAM and per-thread impersonation (doc/accounts.md).
//
// LogonUser checks a Windows account name and password with PAM (service
// name from the host fact "PamService", default "quorvane") and answers a
// Token holding the Linux identity of the account. ImpersonateLoggedOnUser
// gives the calling thread that identity for file-system access only (the
// thread's fsuid, fsgid and supplementary groups); other threads and the
// process's own credentials are untouched. RevertToSelf gives the thread its
// own identity back.
//
// Account names: "user", "DOMAIN\user" and "user@domain" all name the local
// account "user" (the host is one machine, so the domain is not looked at).
// The account's Linux identity is the host account table's entry of that name
// (compared without regard to case), else the Linux account of that name
// (exact spelling first, then lower case). PAM is asked with the entry's or
// the Linux account's own spelling of the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr uint32_t LOGON32_LOGON_NETWORK = 3;
inline constexpr uint32_t LOGON32_LOGON_BATCH = 4;
inline constexpr uint32_t LOGON32_LOGON_SERVICE = 5;
inline constexpr uint32_t LOGON32_PROVIDER_DEFAULT = 0;

// Logon failures beyond error.h.
inline constexpr uint32_t ERROR_PASSWORD_EXPIRED = 1330;
inline constexpr uint32_t ERROR_NO_LOGON_SERVERS = 1311;
inline constexpr uint32_t ERROR_ACCOUNT_EXPIRED = 1793;

inline constexpr const char* kDefaultPamService = "quorvane";

// A logged-on account's identity. Move-only; an empty (default or moved-from)
// Token is invalid. Closing it does not end an impersonation in progress.
class Token {
 public:
  Token() = default;
  // A token of the given identity, for the layer and tests; product code gets
  // its tokens from LogonUser.
  Token(std::string name, uint32_t uid, uint32_t gid, std::vector<uint32_t> groups);
  ~Token() = default;
  Token(Token&& other) noexcept;
  Token& operator=(Token&& other) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  [[nodiscard]] bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  // CloseHandle: the Token becomes invalid.
  void Close();

  // The Linux account name PAM accepted.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] uint32_t uid() const { return uid_; }
  [[nodiscard]] uint32_t gid() const { return gid_; }
  // Supplementary groups (the primary group among them).
  [[nodiscard]] const std::vector<uint32_t>& groups() const { return groups_; }

 private:
  bool valid_ = false;
  std::string name_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::vector<uint32_t> groups_;
};

// Logs |user| on with |password| (|domain| is not looked at). |logon_type| is
// one of LOGON32_LOGON_* above, |provider| LOGON32_PROVIDER_DEFAULT. True with
// *token filled; false with the last error set and *token invalid:
// ERROR_LOGON_FAILURE (unknown account, wrong password, empty name),
// ERROR_ACCOUNT_RESTRICTION (PAM refuses the account for this service),
// ERROR_ACCOUNT_EXPIRED, ERROR_PASSWORD_EXPIRED, ERROR_NO_LOGON_SERVERS (PAM
// cannot be asked), ERROR_INVALID_PARAMETER (logon type, provider, null token).
// Fault hook: kLogonUser, with the user name as path.
bool LogonUser(std::u16string_view user, std::u16string_view domain, std::u16string_view password,
               uint32_t logon_type, uint32_t provider, Token* token);

// Gives the calling thread |token|'s file-system identity until RevertToSelf
// (a second call replaces the first; RevertToSelf still returns to the
// thread's own identity). False with ERROR_INVALID_HANDLE for an invalid token,
// ERROR_PRIVILEGE_NOT_HELD when the process may not take the identity.
bool ImpersonateLoggedOnUser(const Token& token);
// Ends the calling thread's impersonation; true also when there is none.
bool RevertToSelf();
// True while the calling thread impersonates.
[[nodiscard]] bool IsImpersonating();

// Leaves the calling thread's impersonation for its own lifetime and takes it
// on again afterwards: for the layer's own root-only state (host databases)
// touched on an impersonating thread.
class ScopedSelf {
 public:
  ScopedSelf();
  ~ScopedSelf();
  ScopedSelf(const ScopedSelf&) = delete;
  ScopedSelf& operator=(const ScopedSelf&) = delete;

 private:
  std::optional<Token> saved_;
};

// The local account name of a Windows account text: "DOMAIN\user" and
// "user@domain" give "user"; "user" stays.
[[nodiscard]] std::u16string AccountNameOf(std::u16string_view windows_user);

// The host's account table (host.db): Windows account names mapped to Linux
// identities, for accounts that have no Linux account of their own name.
struct HostAccount {
  std::u16string name;  // account name as PAM is asked for it
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // extra supplementary groups
};
// Adds or replaces the entry of account.name (same name in any case).
bool SetHostAccount(const HostAccount& account);
// False with ERROR_NO_SUCH_USER when there is no entry of that name.
bool RemoveHostAccount(std::u16string_view name);
[[nodiscard]] std::vector<HostAccount> ListHostAccounts();
[[nodiscard]] std::optional<HostAccount> FindHostAccount(std::u16string_view name);

}  // namespace platform
