/*
 * Provides Windows-style logon and impersonation on Linux. LogonUser reduces the user name to an
 * account, resolves it to a uid, gid and groups through the host table or the system's accounts,
 * has PAM check the password and fills a Token. ImpersonateLoggedOnUser puts that identity on the
 * calling thread alone and remembers the thread's own in t_identity, from which RevertToSelf
 * restores it; both must therefore run on the same thread. The table functions use ScopedSelf to
 * work under the thread's own identity, and take the database lock only after that.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/text.h"

namespace platform {
namespace {

// ------------------------------------------------------------ the host table

constexpr const char* kAccountsSchema =
    "CREATE TABLE IF NOT EXISTS accounts(name_folded TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " uid INTEGER NOT NULL, gid INTEGER NOT NULL, groups TEXT NOT NULL);";

// The table's key, which makes names case-insensitive: "Backup" and "BACKUP" share one row.
// Storing, finding and removing must all fold the same way, or a stored entry could no longer be
// reached.
std::string Folded(std::u16string_view name) { return ToUtf8(ToLower(name)); }

std::string GroupsText(const std::vector<uint32_t>& groups) {
  std::string text;
  for (uint32_t g : groups) {
    if (!text.empty()) text.push_back(',');
    text += std::to_string(g);
  }
  return text;
}

// Reverses GroupsText. For "4,27" the first pass takes "4" and moves start to 2; the second finds
// no comma, takes "27" and sets start to 5, past the end. Empty parts are skipped, so an empty
// text gives no groups.
std::vector<uint32_t> ParseGroups(const std::string& text) {
  std::vector<uint32_t> groups;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (!part.empty())
      groups.push_back(static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 10)));
    start = end + 1;
  }
  return groups;
}

// The host database with the accounts table, under HostDbLock().
sqlite3* AccountsDb() {
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return nullptr;
  // Run on every call, so the table exists whichever function comes first. On an existing table
  // the statement changes nothing.
  if (sqlite3_exec(db, kAccountsSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return db;
}

// Reads columns by position, so each query that feeds it must select name, uid, gid and groups in
// that order.
HostAccount AccountFromRow(const internal::Statement& q) {
  HostAccount a;
  a.name = q.Text(0);
  a.uid = static_cast<uint32_t>(q.Int(1));
  a.gid = static_cast<uint32_t>(q.Int(2));
  a.groups = ParseGroups(q.Utf8(3));
  return a;
}

// ------------------------------------------------------------ identities

struct Identity {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // For a resolved account the list has no duplicates and includes gid. For a thread's own
  // identity it is just what getgroups returned.
  std::vector<uint32_t> groups;
};

void AddGroup(std::vector<uint32_t>* groups, uint32_t g) {
  if (std::find(groups->begin(), groups->end(), g) == groups->end()) groups->push_back(g);
}

bool LinuxAccount(const std::string& name, Identity* out) {
  if (name.empty()) return false;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system may give no size limit (-1), in which case 16384 bytes are the start. The strings
  // in pw point into this buffer, so it has to stay alive and unchanged until the last use of
  // pw.pw_name below.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Covers both a name that does not exist and a lookup that failed for a reason other than a
  // short buffer.
  if (found == nullptr) return false;
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  int count = 32;
  std::vector<gid_t> list(static_cast<size_t>(count));
  // When the list is too short, the call fails and writes the needed size to count. An account in
  // 50 groups fails with 32, the list grows to 82, and the second call sets count to 50. The spare
  // 32 leave room for groups added between the calls.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count) < 0) {
    list.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(list.size());
  }
  out->groups.clear();
  for (int i = 0; i < count; ++i) AddGroup(&out->groups, list[static_cast<size_t>(i)]);
  AddGroup(&out->groups, pw.pw_gid);
  return true;
}

// The Linux identity of a local account name: the host table's entry, else
// the Linux account of that name (exact, then lower case).
bool ResolveAccount(std::u16string_view account, Identity* out) {
  // A host table entry wins over a Linux account of the same name. FindHostAccount takes
  // HostDbLock() itself and the mutex is not recursive, so this function must not be called with
  // the lock held.
  if (std::optional<HostAccount> entry = FindHostAccount(account)) {
    out->name = ToUtf8(entry->name);
    out->uid = entry->uid;
    out->gid = entry->gid;
    out->groups.clear();
    AddGroup(&out->groups, entry->gid);
    for (uint32_t g : entry->groups) AddGroup(&out->groups, g);
    return true;
  }
  return LinuxAccount(ToUtf8(account), out) || LinuxAccount(ToUtf8(ToLower(account)), out);
}

// ------------------------------------------------------------ PAM

struct Conversation {
  // Only borrowed: the string has to outlive every PAM call that may prompt.
  const std::string* password;
};

// Answers every prompt with the password; information and error texts get
// no answer. The password is never echoed anywhere.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
  const auto* conversation = static_cast<const Conversation*>(data);
  // PAM frees the array and the answers with free, so they must come from the C allocator and not
  // from new. Zeroed memory also gives messages that need no answer a null resp.
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    answers[i].resp = ::strdup(conversation->password->c_str());
    if (answers[i].resp == nullptr) {
      // PAM receives nothing on failure, so the copies made so far are wiped and freed here.
      // Entries for messages that were not prompts are null and skipped.
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp != nullptr) {
          ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
          std::free(answers[j].resp);
        }
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  // The answers now belong to PAM, which frees them.
  return PAM_SUCCESS;
}

uint32_t ErrorFromPam(int rc) {
  switch (rc) {
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED:
      return ERROR_ACCOUNT_RESTRICTION;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_SYSTEM_ERR:
    case PAM_BUF_ERR:
    case PAM_ABORT:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
      return ERROR_NO_LOGON_SERVERS;
    // Wrong passwords and unknown users both end here, so the caller cannot tell them apart.
    default:
      return ERROR_LOGON_FAILURE;
  }
}

std::string PamService() {
  std::string service = ToUtf8(MachineFact("PamService"));
  return service.empty() ? std::string(kDefaultPamService) : service;
}

// pam_authenticate, then pam_acct_mgmt, for |name| under the host's service.
uint32_t PamCheck(const std::string& name, const std::string& password) {
  Conversation conversation{&password};
  const pam_conv conv{&Converse, &conversation};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(PamService().c_str(), name.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    if (handle != nullptr) ::pam_end(handle, rc);
    return ERROR_NO_LOGON_SERVERS;
  }
  rc = ::pam_authenticate(handle, PAM_SILENT);
  // The account check runs only after the password was accepted, and rc keeps the code of
  // whichever step failed. An expired account with a wrong password is thus reported as a failed
  // authentication, in whatever way PAM's own modules put it.
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT);
  ::pam_end(handle, rc);
  return rc == PAM_SUCCESS ? ERROR_SUCCESS : ErrorFromPam(rc);
}

// ------------------------------------------------------------ thread identity

struct ThreadIdentity {
  // While this is true, own holds the identity to return to. While it is false, own and current
  // may be stale and are not to be used.
  bool impersonating = false;
  // The thread's own file-system identity, saved by the first impersonation.
  Identity own;
  // The identity taken on.
  Identity current;
};
// One per thread, because the file-system ids and the groups set by ApplyIdentity belong to a
// single thread too.
thread_local ThreadIdentity t_identity;

// An id of -1 is invalid, so the kernel changes nothing and returns the present value. There is no
// separate call to read it.
uint32_t CurrentFsuid() { return static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))); }
uint32_t CurrentFsgid() { return static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))); }

std::vector<uint32_t> CurrentGroups() {
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> list(static_cast<size_t>(std::max(n, 0)));
  // The first call only asked for the number of groups. If this one fails, got is -1, the loop
  // below does not run and the list is empty.
  const int got = n > 0 ? ::getgroups(n, list.data()) : 0;
  std::vector<uint32_t> groups;
  for (int i = 0; i < got; ++i) groups.push_back(list[static_cast<size_t>(i)]);
  return groups;
}

// Sets the calling thread's supplementary groups, fsgid and fsuid. The raw
// setgroups system call changes this thread only (glibc's wrapper changes
// every thread). setfsuid and setfsgid report no error: the result is read back.
bool ApplyIdentity(const Identity& id, bool uid_first) {
  auto set_groups = [&]() {
    std::vector<uint32_t> wanted = id.groups;
    std::vector<uint32_t> have = CurrentGroups();
    std::sort(wanted.begin(), wanted.end());
    std::sort(have.begin(), have.end());
    // The lists are compared sorted, so order does not count. When they match, setgroups is not
    // called, and a thread without the privilege for it does not fail over groups it already has.
    if (wanted == have) return true;
    std::vector<gid_t> list(id.groups.begin(), id.groups.end());
    if (::syscall(SYS_setgroups, list.size(), list.data()) != 0) {
      return Fail(errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ErrorFromErrno(errno));
    }
    return true;
  };
  auto set_uid = [&]() {
    ::setfsuid(static_cast<uid_t>(id.uid));
    return CurrentFsuid() == id.uid || Fail(ERROR_PRIVILEGE_NOT_HELD);
  };
  auto set_gid = [&]() {
    ::setfsgid(static_cast<gid_t>(id.gid));
    return CurrentFsgid() == id.gid || Fail(ERROR_PRIVILEGE_NOT_HELD);
  };
  // Taking a user on: groups first, while the thread still has its own
  // privileges; giving it back: the user first, which restores them.
  if (uid_first) return set_uid() && set_gid() && set_groups();
  // Each step runs only if the one before succeeded, so a false result can leave the groups or the
  // gid already changed. ImpersonateLoggedOnUser deals with this by applying the thread's own
  // identity again.
  return set_groups() && set_gid() && set_uid();
}

Identity IdentityOf(const Token& token) {
  Identity id;
  id.name = token.name();
  id.uid = token.uid();
  id.gid = token.gid();
  id.groups = token.groups();
  return id;
}

}  // namespace

// ------------------------------------------------------------ Token

Token::Token(std::string name, uint32_t uid, uint32_t gid, std::vector<uint32_t> groups)
    : valid_(true), name_(std::move(name)), uid_(uid), gid_(gid), groups_(std::move(groups)) {}

Token::Token(Token&& other) noexcept
    : valid_(other.valid_),
      name_(std::move(other.name_)),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)) {
  // Leaves the source invalid; otherwise it would still claim to be valid with an emptied name.
  other.Close();
}

Token& Token::operator=(Token&& other) noexcept {
  // On self-assignment the Close below would wipe the very token that is being kept.
  if (this != &other) {
    valid_ = other.valid_;
    name_ = std::move(other.name_);
    uid_ = other.uid_;
    gid_ = other.gid_;
    groups_ = std::move(other.groups_);
    other.Close();
  }
  return *this;
}

// Only resets fields, as a token holds no system resource. The uid of a closed token is 0, which
// is root's number, so valid() has to be tested before the ids are used.
void Token::Close() {
  valid_ = false;
  name_.clear();
  uid_ = gid_ = 0;
  groups_.clear();
}

// ------------------------------------------------------------ names and table

std::u16string AccountNameOf(std::u16string_view windows_user) {
  const size_t slash = windows_user.rfind(u'\\');
  if (slash != std::u16string_view::npos) windows_user.remove_prefix(slash + 1);
  const size_t at = windows_user.find(u'@');
  if (at != std::u16string_view::npos) windows_user = windows_user.substr(0, at);
  return std::u16string(windows_user);
}

bool SetHostAccount(const HostAccount& account) {
  if (account.name.empty()) return Fail(ERROR_INVALID_PARAMETER);
  // Declared before the lock so that it is destroyed after it: the statement ends, the lock is
  // released, and only then does the thread take the user's identity on again. The database is
  // thus never touched as the user.
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = AccountsDb();
  if (db == nullptr) return false;
  internal::Statement q(db,
                        "INSERT OR REPLACE INTO accounts(name_folded, name, uid, gid, groups)"
                        " VALUES(?, ?, ?, ?, ?)");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, Folded(account.name))
      .Bind(2, ToUtf8(account.name))
      .Bind(3, int64_t{account.uid})
      .Bind(4, int64_t{account.gid})
      .Bind(5, GroupsText(account.groups));
  return q.Run() || Fail(ERROR_ACCESS_DENIED);
}

bool RemoveHostAccount(std::u16string_view name) {
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = AccountsDb();
  if (db == nullptr) return false;
  internal::Statement q(db, "DELETE FROM accounts WHERE name_folded = ?");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, Folded(name));
  if (!q.Run()) return Fail(ERROR_ACCESS_DENIED);
  // The statement also succeeds when no row matches, so the number of changed rows is what reveals
  // an unknown name.
  return q.Changes() > 0 || Fail(ERROR_NO_SUCH_USER);
}

std::vector<HostAccount> ListHostAccounts() {
  std::vector<HostAccount> accounts;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(AccountsDb(),
                        "SELECT name, uid, gid, groups FROM accounts ORDER BY name_folded");
  while (q.Row()) accounts.push_back(AccountFromRow(q));
  return accounts;
}

std::optional<HostAccount> FindHostAccount(std::u16string_view name) {
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(AccountsDb(),
                        "SELECT name, uid, gid, groups FROM accounts WHERE name_folded = ?");
  q.Bind(1, Folded(name));
  if (!q.Row()) return std::nullopt;
  return AccountFromRow(q);
}

// ------------------------------------------------------------ logon

bool LogonUser(std::u16string_view user, std::u16string_view domain, std::u16string_view password,
               uint32_t logon_type, uint32_t provider, Token* token) {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Closed before the first check on the request, so every later failure leaves the caller with an
  // invalid token and not with an earlier logon.
  token->Close();
  if (FaultHit(FaultCall::kLogonUser, user)) return false;
  // The four accepted types all lead to the same PAM check below; the type has no further effect.
  switch (logon_type) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (provider != LOGON32_PROVIDER_DEFAULT) return Fail(ERROR_INVALID_PARAMETER);
  const std::u16string account = AccountNameOf(user);
  Identity id;
  if (account.empty() || !ResolveAccount(account, &id)) return Fail(ERROR_LOGON_FAILURE);
  std::string secret = ToUtf8(password);
  // PAM gets the resolved name, which can differ in case from what the caller typed. The UTF-8
  // copy of the password is wiped right afterwards, before the result is examined.
  const uint32_t error = PamCheck(id.name, secret);
  ::explicit_bzero(secret.data(), secret.size());
  if (error != ERROR_SUCCESS) return Fail(error);
  *token = Token(id.name, id.uid, id.gid, id.groups);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ------------------------------------------------------------ impersonation

bool ImpersonateLoggedOnUser(const Token& token) {
  if (!token.valid()) return Fail(ERROR_INVALID_HANDLE);
  ThreadIdentity& t = t_identity;
  // The thread's own identity is saved only on the first impersonation; saving it again would
  // record the user in its place. When one user replaces another, the thread first returns to its
  // own identity, whose privileges the change needs.
  if (!t.impersonating) {
    t.own.uid = CurrentFsuid();
    t.own.gid = CurrentFsgid();
    t.own.groups = CurrentGroups();
  } else if (!ApplyIdentity(t.own, /*uid_first=*/true)) {
    return false;
  }
  const Identity wanted = IdentityOf(token);
  if (!ApplyIdentity(wanted, /*uid_first=*/false)) {
    // Kept because restoring the thread's own identity can overwrite the last error, and the
    // caller needs the reason for the original failure.
    const uint32_t error = GetLastError();
    ApplyIdentity(t.own, /*uid_first=*/true);
    t.impersonating = false;
    return Fail(error);
  }
  t.current = wanted;
  t.impersonating = true;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool RevertToSelf() {
  ThreadIdentity& t = t_identity;
  if (!t.impersonating) return true;
  // If this fails, impersonating stays true, so a later call tries again.
  if (!ApplyIdentity(t.own, /*uid_first=*/true)) return false;
  t.impersonating = false;
  return true;
}

bool IsImpersonating() { return t_identity.impersonating; }

ScopedSelf::ScopedSelf() {
  ThreadIdentity& t = t_identity;
  // With nested objects only the outermost finds an impersonation; the inner ones leave saved_
  // empty, and their destructors then do nothing.
  if (!t.impersonating) return;
  const uint32_t error = GetLastError();
  saved_.emplace(t.current.name, t.current.uid, t.current.gid, t.current.groups);
  RevertToSelf();
  SetLastError(error);
}

ScopedSelf::~ScopedSelf() {
  if (!saved_) return;
  // A successful ImpersonateLoggedOnUser sets the last error to ERROR_SUCCESS. Without saving it
  // here, an error recorded by Fail inside the scope would be lost before the caller could read
  // it.
  const uint32_t error = GetLastError();
  ImpersonateLoggedOnUser(*saved_);
  SetLastError(error);
}

}  // namespace platform
