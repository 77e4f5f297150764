// qvnhost account add NAME --uid N --gid N [--groups G,G...]
//         account list | account remove NAME
// qvnhost share add \\SERVER\SHARE --folder DIR [--user NAME]
//         share list | share remove \\SERVER\SHARE | share connections
//
// A share's password is read from standard input (one line), never from the
// command line, and kept only as a salted hash.
#include "tools/qvnhost_net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/network.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kAccountUsage =
    "usage: qvnhost account add NAME --uid N --gid N [--groups G,G...]\n"
    "       qvnhost account list | account remove NAME\n"
    "  an account of the host (a backup account's Linux identity; PAM checks its logon)\n";
constexpr const char* kShareUsage =
    "usage: qvnhost share add \\\\SERVER\\SHARE --folder DIR [--user NAME]"
    "   (password on standard input)\n"
    "       qvnhost share list | share remove \\\\SERVER\\SHARE | share connections\n"
    "  a share of the host whose files are the existing folder DIR\n";

int AccountUsage(const std::string& complaint = {}) {
  return platform::UsageError(kAccountUsage, complaint);
}
int ShareUsage(const std::string& complaint = {}) {
  return platform::UsageError(kShareUsage, complaint);
}

// Reads a decimal number of at most 32 bits; *value is untouched on failure.
bool ParseNumber(const std::string& text, uint32_t* value) {
  // On empty text strtoul stops at the terminating zero and returns 0, which would pass the test
  // below as a valid number.
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // The whole text has to be used up: "12x" stops at the x and is refused. 4294967295 is the
  // largest value taken.
  if (*end != 0 || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Appends the numbers of a comma-separated list. Those before a bad piece stay in the vector on
// failure, so the caller must then discard it.
bool ParseGroups(const std::string& text, std::vector<uint32_t>* groups) {
  size_t start = 0;
  // The <= gives an empty last piece its own round. "4,27" yields 4 and 27, then start is 5 and
  // the loop ends; "4," comes back with start 2, finds an empty piece and is refused, as is an
  // empty list.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    uint32_t g = 0;
    if (!ParseNumber(text.substr(start, end - start), &g)) return false;
    groups->push_back(g);
    start = end + 1;
  }
  return true;
}

// The reverse of ParseGroups: 4 and 27 become "4,27", with the comma put before every number but
// the first. No groups give empty text.
std::string GroupsText(const std::vector<uint32_t>& groups) {
  std::string text;
  for (uint32_t g : groups) text += (text.empty() ? "" : ",") + std::to_string(g);
  return text;
}

}  // namespace

// Picks the command by word and argument count. "add" gathers the whole account from its options
// first, so an error among them returns before SetHostAccount is called.
int RunAccountCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kAccountUsage);
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const auto& a : platform::ListHostAccounts()) {
      std::printf("%s uid %u gid %u groups %s\n", platform::ToUtf8(a.name).c_str(), a.uid, a.gid,
                  GroupsText(a.groups).c_str());
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    if (!platform::RemoveHostAccount(platform::FromUtf8(argv[2]))) {
      std::fprintf(stderr, "qvnhost: no account %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "add") == 0) {
    platform::HostAccount account;
    account.name = platform::FromUtf8(argv[2]);
    bool have_uid = false, have_gid = false;
    for (int i = 3; i < argc; ++i) {
      const std::string opt = argv[i];
      // Every option takes a value, so this comes before the name is looked at: an unknown option
      // in last place is reported as lacking its value.
      if (i + 1 >= argc) return AccountUsage("qvnhost account add: " + opt + " needs a value");
      // Steps over the value, so one that begins with "--" is not read as the next option.
      const std::string value = argv[++i];
      if (opt == "--uid") {
        have_uid = ParseNumber(value, &account.uid);
        if (!have_uid) return AccountUsage("qvnhost account add: bad --uid " + value);
      } else if (opt == "--gid") {
        have_gid = ParseNumber(value, &account.gid);
        if (!have_gid) return AccountUsage("qvnhost account add: bad --gid " + value);
      } else if (opt == "--groups") {
        // Lists from repeated --groups options add up, whereas a second --uid or --gid replaces
        // the first.
        if (!ParseGroups(value, &account.groups)) {
          return AccountUsage("qvnhost account add: bad --groups " + value);
        }
      } else {
        return AccountUsage("qvnhost account add: unknown option " + opt);
      }
    }
    // Flags and not the values tell whether the options were given, since 0 is a number a caller
    // may pass.
    if (!have_uid || !have_gid) {
      return AccountUsage("qvnhost account add: --uid and --gid are required");
    }
    if (!platform::SetHostAccount(account)) {
      std::fprintf(stderr, "qvnhost: cannot add the account (error %u)\n",
                   platform::GetLastError());
      return 1;
    }
    return 0;
  }
  return AccountUsage();
}

// Built like RunAccountCommand. "add" checks all its options before it turns to standard input for
// a password.
int RunShareCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kShareUsage);
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const auto& s : platform::ListShares()) {
      std::printf("%s %s user %s\n", platform::ToUtf8(s.name).c_str(), s.folder.c_str(),
                  s.user.empty() ? "(any)" : platform::ToUtf8(s.user).c_str());
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "connections") == 0) {
    for (const auto& c : platform::ListConnections()) {
      // The dash stands for a connection without a local name and keeps the columns in place.
      std::printf("%s %s user %s\n",
                  c.local_name.empty() ? "-" : platform::ToUtf8(c.local_name).c_str(),
                  platform::ToUtf8(c.remote_name).c_str(), platform::ToUtf8(c.user).c_str());
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    if (!platform::RemoveShare(platform::FromUtf8(argv[2]))) {
      std::fprintf(stderr, "qvnhost: no share %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "add") == 0) {
    const std::u16string name = platform::FromUtf8(argv[2]);
    std::string folder, user;
    for (int i = 3; i < argc; ++i) {
      const std::string opt = argv[i];
      if (i + 1 >= argc) return ShareUsage("qvnhost share add: " + opt + " needs a value");
      const std::string value = argv[++i];
      if (opt == "--folder") {
        folder = qvnhost::ExistingFolder("--folder", value);
        // ExistingFolder has already printed what is wrong, so only the exit code is left to give.
        if (folder.empty()) return 1;
      } else if (opt == "--user") {
        user = value;
      } else {
        return ShareUsage("qvnhost share add: unknown option " + opt);
      }
    }
    // Comes before the password is read, so an incomplete command does not sit waiting for input.
    if (folder.empty()) return ShareUsage("qvnhost share add: --folder DIR is required");
    std::string password;
    // Without --user nothing is read from standard input, and the share is added with an empty
    // user and password.
    if (!user.empty()) {
      std::getline(std::cin, password);
      // getline removes the line feed but not a carriage return before it, which would otherwise
      // become part of the password when the input has CRLF line ends.
      if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    std::u16string secret = platform::FromUtf8(password);
    const bool added = platform::AddShare(name, folder, platform::FromUtf8(user), secret);
    std::fill(password.begin(), password.end(), '\0');
    std::fill(secret.begin(), secret.end(), u'\0');
    if (!added) {
      std::fprintf(stderr, "qvnhost: cannot add the share (error %u)\n", platform::GetLastError());
      return 1;
    }
    return 0;
  }
  return ShareUsage();
}
