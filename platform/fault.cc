/*
 * Holds the process's armed faults and decides at a layer call whether one of them fires. Faults
 * come from ArmFault or, once, from QVN_FAULTS, and are tried in the order they were added. Two
 * atomics let a process without faults leave FaultHit without the mutex, while the list and its
 * counters are used under the lock.
 */
#include "platform/fault.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

// Indexed by FaultCall, so the order must follow the enum. The assertion below compares the counts
// and would not notice two swapped names.
constexpr std::string_view kNames[] = {
    "CreateFile",       "ReadFile",       "WriteFile",     "SetFilePointer",
    "SetEndOfFile",     "FlushFile",      "DeleteFile",    "MoveFile",
    "CopyFile",         "CreateDirectory", "RemoveDirectory", "SetFileAttributes",
    "FindFirstFile",    "SetCurrentDirectory", "GetModuleFileName", "RegOpenKey",
    "RegCreateKey",     "RegQueryValue",  "RegSetValue",   "RegDeleteValue",
    "CreateMutex",      "CreateEvent",    "WaitMutex",     "CreateProcess",
    "LocalTime",        "ProfileRead",    "ProfileWrite",  "DeviceIoControl",
    "GetDiskFreeSpace", "LogonUser",      "NetConnect",    "Snapshot",
    "GetFileAttributes",
    "SetVolumeMountPoint", "DeleteVolumeMountPoint", "SetVolumeLabel",
    "CreateThread",     "SetupOpenInfFile", "SetupOpenFileQueue",
    "SetupInstallFilesFromInfSection", "SetupInitDefaultQueueCallback", "SetupCommitFileQueue",
    "SetupInstallServicesFromInfSection", "SetupInstallFromInfSection",
    "ShellFolder",      "Shutdown",
};
static_assert(std::size(kNames) == static_cast<size_t>(FaultCall::kCount));

// |skip| runs down to 0 before |times| starts to count. A |times| of 0 is used up, a negative one
// has no limit.
struct Fault {
  FaultCall call;
  std::u16string pattern;
  uint32_t error;
  int times;
  int skip;
};

struct FaultTable {
  std::mutex lock;
  std::vector<Fault> faults;
  bool env_read = false;
};

FaultTable& Table() {
  // Not freed, so that calls made while static objects are being destroyed still find the table.
  static FaultTable* table = new FaultTable;
  return *table;
}

std::atomic<bool> armed{false};
std::atomic<bool> env_checked{false};

void ReadEnvironmentLocked(FaultTable& t) {
  if (t.env_read) return;
  t.env_read = true;
  const char* faults = std::getenv("QVN_FAULTS");
  if (faults == nullptr || *faults == 0) return;
  std::string_view rest(faults);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::vector<std::string> fields;
    size_t start = 0;
    // Runs one step past the end to close the last field; "MoveFile:*:kill:1:2" gives five. Empty
    // fields are kept. A pattern cannot contain ':', since "C:\a" would fill two fields.
    for (size_t i = 0; i <= entry.size(); ++i) {
      if (i == entry.size() || entry[i] == ':') {
        fields.emplace_back(entry.substr(start, i - start));
        start = i + 1;
      }
    }
    // Short entries are dropped, and so are those whose call name matches nothing in the loop
    // below.
    if (fields.size() < 4) continue;
    for (size_t k = 0; k < std::size(kNames); ++k) {
      if (fields[0] == kNames[k]) {
        const uint32_t error =
            fields[2] == "kill"
                ? kFaultKill
                : static_cast<uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
        t.faults.push_back(Fault{static_cast<FaultCall>(k), FromUtf8(fields[1]), error,
                                 std::atoi(fields[3].c_str()),
                                 fields.size() > 4 ? std::atoi(fields[4].c_str()) : 0});
      }
    }
  }
  if (!t.faults.empty()) armed.store(true, std::memory_order_release);
}

}  // namespace

std::string_view FaultCallName(FaultCall call) {
  const auto i = static_cast<size_t>(call);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

void ArmFault(FaultCall call, std::u16string_view path_pattern, uint32_t error, int times,
              int skip) {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  // Marks the environment as read: a fault armed before the first check keeps QVN_FAULTS from
  // being loaded at all.
  t.env_read = true;
  env_checked.store(true);
  t.faults.push_back(Fault{call, std::u16string(path_pattern), error, times, skip});
  armed.store(true, std::memory_order_release);
}

void DisarmFaults() {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.faults.clear();
  armed.store(false, std::memory_order_release);
}

bool FaultHit(FaultCall call, std::u16string_view path) {
  // Several threads may arrive here together; |env_read|, tested under the lock, lets one of them
  // parse.
  if (!env_checked.load(std::memory_order_acquire)) {
    FaultTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    ReadEnvironmentLocked(t);
    env_checked.store(true, std::memory_order_release);
  }
  if (!armed.load(std::memory_order_acquire)) return false;
  FaultTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (Fault& f : t.faults) {
    if (f.call != call || f.times == 0) continue;
    if (!f.pattern.empty() && f.pattern != u"*" && !WildcardMatch(f.pattern, path)) continue;
    // With skip 2 and times 1, two matching calls pass, the third fails and later ones pass. A
    // skipping fault does not end the search: one further down the list may still fire on this
    // call.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    if (f.error == kFaultKill) std::raise(SIGKILL);
    SetLastError(f.error);
    return true;
  }
  return false;
}

}  // namespace platform
