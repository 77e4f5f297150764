/*
 * Checks, records and cancels connections to "\\server\share" names against two tables in the host
 * database, shares and connections. A connect request passes the scripted results, the fault hook
 * and CheckConnection; then a drive is set if a letter was asked for, and a row is inserted.
 * ResolveConnectedShare later uses those rows to turn UNC text into a folder. Names are compared
 * by their Folded form, so writers and readers must build keys the same way. The database lock is
 * a plain mutex that the Load helpers take themselves, so they must not be called with it held.
 */
#include "platform/network.h"

#include <crypt.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/network_internal.h"
#include "platform/text.h"

namespace platform {
namespace {

// IF NOT EXISTS lets this run on each NetworkDb call. It also leaves an existing table as it is,
// so a column added here does not reach a database that already has the table. In connections, an
// empty local means no drive letter and an empty user means no account. The folded share and
// server are stored beside the folded remote so that a row can be found by any of the three.
constexpr const char* kNetworkSchema =
    "CREATE TABLE IF NOT EXISTS shares(name_folded TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " folder TEXT NOT NULL, user TEXT NOT NULL, hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS connections(remote TEXT NOT NULL, remote_folded TEXT NOT NULL,"
    " share_folded TEXT NOT NULL, server_folded TEXT NOT NULL, local TEXT NOT NULL,"
    " user TEXT NOT NULL);";

// ------------------------------------------------------------ names

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

// A split UNC name. Rejoining gives one spelling whatever slashes came in: "//srv/data\\a/" is
// parsed to srv, data and [a], and Full() returns "\\srv\data\a".
struct UncName {
  std::u16string server;
  std::u16string share;
  std::vector<std::u16string> rest;
  [[nodiscard]] std::u16string ShareName() const { return u"\\\\" + server + u"\\" + share; }
  [[nodiscard]] std::u16string Full() const {
    std::u16string full = ShareName();
    for (const auto& part : rest) full += u"\\" + part;
    return full;
  }
};

// "\\server\share[\rest]", either slash; false for anything else.
bool ParseUnc(std::u16string_view text, UncName* out) {
  // *out is written only after the last check, so a refused name leaves it unchanged.
  if (text.size() < 2 || !IsSlash(text[0]) || !IsSlash(text[1])) return false;
  std::vector<std::u16string> parts;
  size_t start = 2;
  for (size_t i = 2; i <= text.size(); ++i) {
    // The end of the text counts as a separator, which closes the last part. Empty parts are
    // dropped, so doubled or trailing slashes do not matter.
    if (i == text.size() || IsSlash(text[i])) {
      if (i > start) parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return false;
  for (const auto& part : parts) {
    // Refused at any position, since the parts below the share are later appended to a Linux
    // folder and ".." would climb out of it.
    if (part == u"." || part == u"..") return false;
  }
  // Without this, "\\?\C:\x" would parse as server "?" with share "C:".
  if (parts[0] == u"." || parts[0] == u"?") return false;  // device names
  out->server = parts[0];
  out->share = parts[1];
  out->rest.assign(parts.begin() + 2, parts.end());
  return true;
}

// The form of the *_folded columns. Stored rows hold its output, so a change to the folding would
// stop existing rows from being found.
std::string Folded(std::u16string_view text) { return ToUtf8(ToLower(text)); }

// Clearing bit 0x20 upper-cases an ASCII letter: 'z' (0x7A) becomes 'Z' (0x5A). Callers repeat the
// same step on name[0] once this has returned true.
bool IsDriveName(std::u16string_view name) {
  if (name.size() != 2 || name[1] != u':') return false;
  const char16_t c = static_cast<char16_t>(name[0] & ~0x20);
  return c >= u'A' && c <= u'Z';
}

// A Windows account name may not hold these.
bool IsValidAccountName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c < 0x20 ||
        std::u16string_view(u"\"/\\[]:;|=,+*?<>").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  return true;
}

// |folder| joined with |parts|, each matched without regard to case; false
// when one is missing or is no folder. A link is no folder here: a connection
// to a folder below a share stays beneath the share (doc/network.md).
bool ResolveFolder(std::string folder, const std::vector<std::u16string>& parts, std::string* out) {
  struct stat st {};
  // stat follows links, so the share's own folder may be a link; the parts below it are tested
  // with lstat, which does not.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const auto& part : parts) {
    std::string next = folder + "/" + ToUtf8(part);
    // The exact spelling is tried first, so it wins when names differing only in case exist side
    // by side. Otherwise the first match in directory order is taken.
    if (::lstat(next.c_str(), &st) != 0) {
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) return false;
      next.clear();
      while (dirent* e = ::readdir(dir)) {
        if (EqualsIgnoreCase(FromUtf8(e->d_name), part)) {
          next = folder + "/" + e->d_name;
          break;
        }
      }
      ::closedir(dir);
      if (next.empty() || ::lstat(next.c_str(), &st) != 0) return false;
    }
    // lstat reports a link as a link, so a link to a folder fails here just as a file does.
    if (!S_ISDIR(st.st_mode)) return false;
    folder = next;
  }
  *out = folder;
  return true;
}

// ------------------------------------------------------------ passwords

// A salted SHA-512 crypt(3) hash of |password|; empty on failure.
std::string HashPassword(std::u16string_view password) {
  static constexpr char kSaltChars[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint8_t random[16];
  // A short read counts as failure, so a salt is never built from partly filled bytes.
  if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return {};
  std::string setting = "$6$";
  // 64 divides 256 evenly, so the remainder favours no salt character. The 16 bytes give 16
  // characters after the "$6$" that selects SHA-512.
  for (uint8_t b : random) setting.push_back(kSaltChars[b % 64]);
  std::string secret = ToUtf8(password);
  // crypt_data is large, hence the heap. make_unique also zeroes it, which crypt_r needs before
  // its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(secret.c_str(), setting.c_str(), data.get());
  ::explicit_bzero(secret.data(), secret.size());
  // crypt_r may report failure by null or by a string starting with '*', so a leading '$' is
  // required. The hash may point into data and must be copied before data is wiped.
  std::string result = (hash != nullptr && hash[0] == '$') ? hash : "";
  ::explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

bool PasswordMatches(std::u16string_view password, const std::string& hash) {
  // An empty stored hash matches no password, not even an empty one.
  if (hash.empty()) return false;
  std::string secret = ToUtf8(password);
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: crypt_r reads the method and salt from its front and
  // hashes the password the same way again.
  const char* computed = ::crypt_r(secret.c_str(), hash.c_str(), data.get());
  ::explicit_bzero(secret.data(), secret.size());
  bool same = computed != nullptr && std::strlen(computed) == hash.size();
  if (same) {
    unsigned diff = 0;
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // taken does not show where the hashes part.
    for (size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned>(computed[i] ^ hash[i]);
    same = diff == 0;
  }
  ::explicit_bzero(data.get(), sizeof(crypt_data));
  return same;
}

// ------------------------------------------------------------ the database

// The host database with the network tables; use under HostDbLock().
sqlite3* NetworkDb() {
  // The result is used after this returns, so the caller must take the lock before the call and
  // hold it until its statement is done.
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return nullptr;
  if (sqlite3_exec(db, kNetworkSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return db;
}

// Keeps the hash beside the public entry. ListShares and FindShare hand out ShareEntry alone, so
// the hash stays within this code.
struct StoredShare {
  ShareEntry entry;
  std::string hash;
};

// Expects a key already made by Folded(ShareName()); a raw name would miss. The inner braces fill
// ShareEntry in the order name, folder, user, so the SELECT columns must keep that order.
std::optional<StoredShare> LoadShare(const std::string& folded) {
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(NetworkDb(),
                        "SELECT name, folder, user, hash FROM shares WHERE name_folded = ?");
  q.Bind(1, folded);
  if (!q.Row()) return std::nullopt;
  return StoredShare{{FromUtf8(q.Utf8(0)), q.Utf8(1), FromUtf8(q.Utf8(2))}, q.Utf8(3)};
}

// Tells an unknown server from an unknown share on a known one. It searches the share names by
// prefix, as servers have no table of their own.
bool ServerKnown(const std::string& server_folded) {
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(NetworkDb(), "SELECT name FROM shares WHERE name_folded LIKE ? ESCAPE '!'");
  std::string pattern = "\\\\";
  for (char c : server_folded) {
    // '%' and '_' are LIKE wildcards and '!' is the escape character, so each gets a '!' in front.
    // Server "my_srv" gives the pattern "\\my!_srv\%".
    if (c == '%' || c == '_' || c == '!') pattern.push_back('!');
    pattern.push_back(c);
  }
  // The backslash before '%' ends the server name, so "srv" does not match shares of "srv2".
  pattern += "\\%";
  q.Bind(1, pattern);
  return q.Row();
}

struct StoredConnection {
  ShareConnection connection;
  std::string share_folded;
};

// |where| is pasted into the SQL as a column name, so pass a fixed literal, or null for all rows;
// |value| is bound. Rows come in rowid order, and CheckConnection takes the first.
std::vector<StoredConnection> LoadConnections(const char* where, const std::string& value) {
  std::vector<StoredConnection> out;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  std::string sql = "SELECT remote, local, user, share_folded FROM connections";
  if (where != nullptr) sql += std::string(" WHERE ") + where + " = ?";
  sql += " ORDER BY rowid";
  internal::Statement q(NetworkDb(), sql.c_str());
  if (where != nullptr) q.Bind(1, value);
  while (q.Row()) {
    out.push_back({{FromUtf8(q.Utf8(0)), FromUtf8(q.Utf8(1)), FromUtf8(q.Utf8(2))}, q.Utf8(3)});
  }
  return out;
}

// ------------------------------------------------------------ the script

struct ShareScript {
  std::mutex lock;
  bool environment_read = false;
  std::deque<uint32_t> results;
};
ShareScript& Script() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed at exit.
  static ShareScript* s = new ShareScript;
  return *s;
}

// The next scripted result, if any.
std::optional<uint32_t> NextScripted() {
  ShareScript& s = Script();
  std::lock_guard<std::mutex> guard(s.lock);
  // The variable is read at most once per process; ScriptShareResults sets the same flag to keep
  // it out.
  if (!s.environment_read) {
    s.environment_read = true;
    if (const char* env = std::getenv("QVN_SHARE_RESULTS")) {
      const char* p = env;
      while (*p != 0) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        // Text that is no number ends the script, and what was read before it stays. "1219,0"
        // queues 1219 and then 0; "5,x" queues only 5.
        if (end == p) break;
        s.results.push_back(static_cast<uint32_t>(v));
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  if (s.results.empty()) return std::nullopt;
  const uint32_t r = s.results.front();
  s.results.pop_front();
  return r;
}

// Sets the last error on success too, so NO_ERROR replaces an older code.
uint32_t Result(uint32_t code) {
  SetLastError(code);
  return code;
}

// The checks of a connection; NO_ERROR with *account the account it is made with.
uint32_t CheckConnection(const NetResource& resource, std::u16string_view password,
                         std::u16string_view user, UncName* unc, std::string* folder,
                         std::u16string* account) {
  // The first failing check decides the code, so the order matters: type, local name, remote name,
  // share, folder and then account.
  if (resource.type != RESOURCETYPE_DISK && resource.type != RESOURCETYPE_ANY) {
    return ERROR_BAD_DEV_TYPE;
  }
  if (!resource.local_name.empty()) {
    if (!IsDriveName(resource.local_name)) return ERROR_BAD_DEVICE;
    const auto drive = FindDrive(static_cast<char16_t>(resource.local_name[0] & ~0x20));
    // A drive entry of type kNoRootDir counts as a free letter.
    if (drive && drive->type != DriveType::kNoRootDir) return ERROR_ALREADY_ASSIGNED;
  }
  if (!ParseUnc(resource.remote_name, unc)) return ERROR_BAD_NET_NAME;
  const std::string share_folded = Folded(unc->ShareName());
  const std::optional<StoredShare> share = LoadShare(share_folded);
  if (!share) return ServerKnown(Folded(unc->server)) ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH;
  if (!ResolveFolder(share->entry.folder, unc->rest, folder)) return ERROR_BAD_NET_NAME;

  // One account per server, as one session per server on Windows.
  std::optional<std::u16string> session_account;
  // The first row is enough, since the checks below refuse a second account for the same server. A
  // connection made without an account still counts, as the empty account: a later request naming
  // "alice" then conflicts.
  for (const auto& c : LoadConnections("server_folded", Folded(unc->server))) {
    session_account = c.connection.user;
    break;
  }
  // The share's own account, if it has one (domain forms as for logons).
  const std::u16string share_account =
      share->entry.user.empty() ? std::u16string() : AccountNameOf(share->entry.user);
  if (user.empty()) {
    // The session lends its account, and only for what that account may use.
    if (session_account &&
        (share_account.empty() || EqualsIgnoreCase(share_account, *session_account))) {
      *account = *session_account;
      return NO_ERROR;
    }
    // No session account fits here. A share bound to an account is refused, and an open one is
    // connected with an empty account.
    if (!share_account.empty()) return ERROR_ACCESS_DENIED;
    account->clear();
    return NO_ERROR;
  }
  const std::u16string name = AccountNameOf(user);
  if (!IsValidAccountName(name)) return ERROR_BAD_USERNAME;
  if (session_account && !EqualsIgnoreCase(*session_account, name)) {
    return ERROR_SESSION_CREDENTIAL_CONFLICT;
  }
  if (!share_account.empty()) {
    // The name is compared before the password, so a hash is computed only for the share's own
    // account.
    if (!EqualsIgnoreCase(share_account, name)) return ERROR_LOGON_FAILURE;
    if (!PasswordMatches(password, share->hash)) return ERROR_INVALID_PASSWORD;
  }
  *account = name;
  return NO_ERROR;
}

}  // namespace

// ------------------------------------------------------------ connections

uint32_t WNetAddConnection2(const NetResource& resource, std::u16string_view password,
                            std::u16string_view user, uint32_t flags) {
  // Each call uses up one scripted entry. A failure code is returned at once, while a scripted
  // NO_ERROR goes on to the fault hook and the real checks.
  if (std::optional<uint32_t> scripted = NextScripted(); scripted && *scripted != NO_ERROR) {
    return Result(*scripted);
  }
  if (FaultHit(FaultCall::kNetConnect, resource.remote_name)) return GetLastError();
  UncName unc;
  std::string folder;
  std::u16string account;
  const uint32_t check = CheckConnection(resource, password, user, &unc, &folder, &account);
  if (check != NO_ERROR) return Result(check);

  const std::string remote_folded = Folded(unc.Full());
  std::u16string local;
  if (!resource.local_name.empty()) {
    local = u"X:";
    // Stored in upper case because WNetCancelConnection2 looks the row up by the upper-cased
    // letter: "z:" is kept as "Z:".
    local[0] = static_cast<char16_t>(resource.local_name[0] & ~0x20);
  } else {
    for (const auto& c : LoadConnections("remote_folded", remote_folded)) {
      // Comes after CheckConnection, so a repeated request must still pass the checks, but it adds
      // no second row. Requests with a drive letter skip this, and one remote name may have
      // several letters.
      if (c.connection.local_name.empty()) return Result(NO_ERROR);  // already connected
    }
  }
  // The drive is set before the row is written, so a letter that cannot be set leaves no
  // connection behind. Its folder is the resolved one, including any folders below the share.
  if (!local.empty()) {
    DriveEntry drive;
    drive.letter = local[0];
    drive.type = DriveType::kRemote;
    drive.file_system = u"NTFS";
    drive.folder = folder;
    if (!SetDrive(drive)) return Result(ERROR_ACCESS_DENIED);
  }
  {
    ScopedSelf self;
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    internal::Statement q(
        NetworkDb(),
        "INSERT INTO connections(remote, remote_folded, share_folded, server_folded, local,"
        " user) VALUES(?, ?, ?, ?, ?, ?)");
    q.Bind(1, ToUtf8(unc.Full()))
        .Bind(2, remote_folded)
        .Bind(3, Folded(unc.ShareName()))
        .Bind(4, Folded(unc.server))
        .Bind(5, ToUtf8(local))
        .Bind(6, ToUtf8(account));
    if (!q.Run()) {
      if (!local.empty()) RemoveDrive(local[0]);
      return Result(ERROR_ACCESS_DENIED);
    }
  }
  return Result(NO_ERROR);
}

// A drive name cancels by letter and anything else is read as a UNC name. Text that is neither
// gives ERROR_NOT_CONNECTED.
uint32_t WNetCancelConnection2(std::u16string_view name, uint32_t flags, bool force) {
  if (IsDriveName(name)) {
    std::u16string local = u"X:";
    local[0] = static_cast<char16_t>(name[0] & ~0x20);
    {
      ScopedSelf self;
      std::lock_guard<std::mutex> guard(internal::HostDbLock());
      internal::Statement q(NetworkDb(), "DELETE FROM connections WHERE local = ?");
      q.Bind(1, ToUtf8(local));
      // A letter without a connection row returns here, before RemoveDrive, so a drive that is not
      // a share connection is left alone.
      if (!q.Run() || q.Changes() == 0) return Result(ERROR_NOT_CONNECTED);
    }
    RemoveDrive(local[0]);
    return Result(NO_ERROR);
  }
  UncName unc;
  if (!ParseUnc(name, &unc)) return Result(ERROR_NOT_CONNECTED);
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  // Rows with a drive letter are kept and must be cancelled by that letter. The full name has to
  // match: "\\srv\data" does not cancel a connection to "\\srv\data\sub".
  internal::Statement q(NetworkDb(),
                        "DELETE FROM connections WHERE remote_folded = ? AND local = ''");
  q.Bind(1, Folded(unc.Full()));
  if (!q.Run() || q.Changes() == 0) return Result(ERROR_NOT_CONNECTED);
  return Result(NO_ERROR);
}

void ScriptShareResults(std::initializer_list<uint32_t> results) {
  ShareScript& s = Script();
  std::lock_guard<std::mutex> guard(s.lock);
  // Marks the environment as read even if it was not, so QVN_SHARE_RESULTS cannot add to a script
  // given here. assign drops results still waiting.
  s.environment_read = true;
  s.results.assign(results.begin(), results.end());
}

std::vector<ShareConnection> ListConnections() {
  std::vector<ShareConnection> out;
  for (auto& c : LoadConnections(nullptr, {})) out.push_back(std::move(c.connection));
  return out;
}

namespace internal {

// The connection is matched by share alone, so one to "\\srv\data\sub" also serves
// "\\srv\data\other". *rest is only rejoined text such as "\other", empty for the bare share; it
// is not checked against the disk. Both outputs stay unchanged on failure.
bool ResolveConnectedShare(std::u16string_view unc_path, std::string* folder,
                           std::u16string* rest) {
  UncName unc;
  if (!ParseUnc(unc_path, &unc)) return Fail(ERROR_BAD_NETPATH);
  const std::string share_folded = Folded(unc.ShareName());
  if (LoadConnections("share_folded", share_folded).empty()) return Fail(ERROR_BAD_NETPATH);
  // Connection rows outlive a removed share, so the share must be looked up again.
  const std::optional<StoredShare> share = LoadShare(share_folded);
  if (!share) return Fail(ERROR_BAD_NETPATH);
  *folder = share->entry.folder;
  rest->clear();
  for (const auto& part : unc.rest) *rest += u"\\" + part;
  return true;
}

}  // namespace internal

// ------------------------------------------------------------ the share table

bool AddShare(std::u16string_view name, std::string_view folder, std::u16string_view user,
              std::u16string_view password) {
  UncName unc;
  // A share is a server and one name, so a folder below it is refused here, though ParseUnc
  // accepts one.
  if (!ParseUnc(name, &unc) || !unc.rest.empty()) return Fail(ERROR_BAD_NET_NAME);
  // Hashing is slow by design, so it is done before the database lock is taken.
  const std::string hash = HashPassword(password);
  if (hash.empty()) return Fail(ERROR_GEN_FAILURE);
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  // The folded name is the primary key, so adding "\\SRV\Data" after "\\srv\data" replaces that
  // row, including its spelling, folder, account and hash.
  internal::Statement q(NetworkDb(),
                        "INSERT OR REPLACE INTO shares(name_folded, name, folder, user, hash)"
                        " VALUES(?, ?, ?, ?, ?)");
  q.Bind(1, Folded(unc.ShareName()))
      .Bind(2, ToUtf8(unc.ShareName()))
      .Bind(3, std::string(folder))
      .Bind(4, ToUtf8(user))
      .Bind(5, hash);
  return q.Run() || Fail(ERROR_ACCESS_DENIED);
}

// Connections to the share keep their rows, but ResolveConnectedShare fails for them once the
// share is gone.
bool RemoveShare(std::u16string_view name) {
  UncName unc;
  if (!ParseUnc(name, &unc)) return Fail(ERROR_BAD_NET_NAME);
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(NetworkDb(), "DELETE FROM shares WHERE name_folded = ?");
  q.Bind(1, Folded(unc.ShareName()));
  if (!q.Run()) return Fail(ERROR_ACCESS_DENIED);
  // A DELETE that matches nothing still succeeds, so the count of changed rows is what reveals an
  // unknown share.
  return q.Changes() > 0 || Fail(ERROR_BAD_NET_NAME);
}

std::vector<ShareEntry> ListShares() {
  std::vector<ShareEntry> out;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(NetworkDb(), "SELECT name, folder, user FROM shares ORDER BY name_folded");
  while (q.Row()) out.push_back({FromUtf8(q.Utf8(0)), q.Utf8(1), FromUtf8(q.Utf8(2))});
  return out;
}

// Parts below the share are ignored: "\\srv\data\x" finds "\\srv\data". A malformed name and an
// unknown share both give nullopt.
std::optional<ShareEntry> FindShare(std::u16string_view name) {
  UncName unc;
  if (!ParseUnc(name, &unc)) return std::nullopt;
  std::optional<StoredShare> share = LoadShare(Folded(unc.ShareName()));
  if (!share) return std::nullopt;
  return share->entry;
}

}  // namespace platform
