#include "platform/windows_pe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "platform/attach.h"
#include "platform/change_map.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using internal::Statement;

constexpr std::u16string_view kPeProfile = u"pe";
constexpr char16_t kShareLetter = u'Z';

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

std::string Letter(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

bool Exec(const char* sql) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  return db != nullptr && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The installed drive table as entering Windows PE kept it.
std::vector<DriveEntry> SavedDrives() { return internal::DriveRows("pe_saved_drives"); }

// Installed letter to PE letter, as saved.
std::map<char16_t, char16_t> SavedLetters() {
  std::map<char16_t, char16_t> letters;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "SELECT installed, pe FROM pe_letters");
  while (q && q.Row()) {
    const std::u16string installed = q.Text(0), pe = q.Text(1);
    if (!installed.empty() && !pe.empty()) letters[installed[0]] = pe[0];
  }
  return letters;
}

bool SaveLetter(char16_t installed, char16_t pe) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "INSERT INTO pe_letters(installed, pe) VALUES(?, ?)");
  q.Bind(1, Letter(installed));
  q.Bind(2, Letter(pe));
  return q.Run();
}

void CancelEveryConnection() {
  for (const ShareConnection& c : ListConnections()) {
    (void)WNetCancelConnection2(c.local_name.empty() ? c.remote_name : c.local_name, 0, true);
  }
}

bool IsVolume(const DriveEntry& d) {
  return (d.type == DriveType::kFixed || d.type == DriveType::kRemovable) &&
         d.mount != kAttachedMount;
}

bool MakeFolders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec;
}

// The CD's files into |cd| and its boot image's Windows\System32 into
// |windows| (its Windows folder).
bool BootFromCd(const std::string& image, const std::string& cd, const std::string& windows,
                std::string* error) {
  std::string output;
  if (RunTool({"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", cd}, &output) != 0) {
    return Fail(error, "cannot read the CD " + image + ": " + output);
  }
  const std::string wim = cd + "/sources/boot.wim";
  if (!fs::exists(wim)) return Fail(error, "the CD " + image + " holds no sources\\boot.wim");
  if (RunTool({"wimlib-imagex", "extract", wim, "1", "/Windows/System32", "--dest-dir=" + windows,
               "--no-acls"},
              &output) != 0) {
    return Fail(error, "cannot unpack " + wim + ": " + output);
  }
  // Programs come out of an image without their mode.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(windows + "/System32", ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.size() > 4 &&
        platform::EqualsIgnoreCase(platform::FromUtf8(name.substr(name.size() - 4)), u".exe")) {
      ::chmod(e.path().c_str(), 0755);
    }
  }
  return true;
}

// X:\Windows\System32 beside what the CD put there: links to the installed
// system folder's programs (the stand-ins: wpeutil, net ...); without a CD,
// the recovery client as MakeISO puts it on one, with its start script.
bool FillSystem32(const std::string& system32, const std::string& installed_system,
                  const std::string& installed_programs, bool from_cd, std::string* error) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(installed_system, ec)) {
    const std::string target = system32 + "/" + e.path().filename().string();
    if (!fs::exists(target)) fs::create_symlink(fs::canonical(e.path(), ec), target, ec);
  }
  if (from_cd) return true;
  const std::pair<const char*, const char*> files[] = {{"QVNDRClient", "QVNDRClient.exe"},
                                                       {"startnet.cmd", "startnet.cmd"}};
  for (const auto& [name, as] : files) {
    std::string source = installed_programs + "/" + name;
    if (!fs::exists(source)) source = installed_programs + "/" + as;
    if (!fs::exists(source)) return Fail(error, source + " is missing");
    fs::create_symlink(fs::canonical(source, ec), system32 + "/" + as, ec);
    if (ec) return Fail(error, "cannot link " + source + ": " + ec.message());
  }
  return true;
}

}  // namespace

std::string WindowsPeFolder() { return HostPath("pe"); }

bool InWindowsPe() { return MachineFact("Profile") == kPeProfile; }

bool EnterWindowsPe(const WindowsPeOptions& options, std::string* error) {
  if (InWindowsPe()) return Fail(error, "the host is in Windows PE already");
  if (!ListAttachedDisks().empty()) {
    return Fail(error, "disks are attached (they do not survive a restart): detach them first");
  }
  const std::vector<DriveEntry> installed_drives = ListDrives();

  // The letters: named ones first, then the free ones from D: up.
  std::map<char16_t, char16_t> letters;
  std::set<char16_t> taken = {kPeSystemDrive, kShareLetter};
  for (const auto& [from, to] : options.letters) {
    if (to < u'C' || to > u'Z' || taken.count(to) != 0) {
      return Fail(error, "letter " + Letter(to) + ": cannot be given in Windows PE");
    }
    letters[FoldCase(from)] = to;
    taken.insert(to);
  }
  if (options.cd_letter != 0) {
    if (taken.count(options.cd_letter) != 0) return Fail(error, "the CD's letter is taken");
    taken.insert(options.cd_letter);
  }
  char16_t next = u'D';
  auto free_letter = [&]() -> char16_t {
    while (next <= u'Z' && taken.count(next) != 0) ++next;
    if (next > u'Z') return 0;
    taken.insert(next);
    return next;
  };
  for (const DriveEntry& d : installed_drives) {
    if (!IsVolume(d) || letters.count(d.letter) != 0) continue;
    const char16_t pe = free_letter();
    if (pe == 0) return Fail(error, "no free letter for " + Letter(d.letter) + ":");
    letters[d.letter] = pe;
  }
  const char16_t cd = options.cd_letter != 0 ? options.cd_letter : free_letter();
  if (cd == 0) return Fail(error, "no free letter for the CD");

  const std::u16string installed_system = MachineFact("SystemFolder");
  const std::u16string installed_program = MachineFact("ProgramFolder");
  std::optional<std::string> system_folder = ToLinuxPath(installed_system);
  std::optional<std::string> program_folder = ToLinuxPath(installed_program);
  if (!system_folder || !program_folder) return Fail(error, "the installed folders do not resolve");

  const std::string pe = WindowsPeFolder();
  std::error_code ec;
  fs::remove_all(pe, ec);
  const std::string x = pe + "/X";
  const std::string system32 = x + "/Windows/System32";
  const std::string cd_folder = pe + "/cd";
  // Made before the host is changed: a CD that cannot be read leaves it as it was.
  if (!MakeFolders(x + "/Windows/Temp") || !MakeFolders(cd_folder)) {
    return Fail(error, "cannot make " + pe);
  }
  ::chmod(pe.c_str(), 0700);
  const bool from_cd = !options.cd_image.empty();
  if ((from_cd && !BootFromCd(options.cd_image, cd_folder, x + "/Windows", error)) ||
      !MakeFolders(system32) ||
      !FillSystem32(system32, *system_folder, *program_folder, from_cd, error)) {
    fs::remove_all(pe, ec);
    return false;
  }

  // A restart ends every connection and takes the filter out of the
  // volumes' stacks; what the PE writes to a volume the filter never sees.
  CancelEveryConnection();
  if (FilterDaemonRunning()) {
    std::string why;
    if (!StopFilterDaemon(&why)) return Fail(error, "the volume filter did not stop: " + why);
  }
  const std::string maps = FilterFolder() + "/maps";
  for (const DriveEntry& d : installed_drives) {
    if (!d.raw.empty() && fs::exists(maps + "/" + Letter(d.letter) + ".map")) {
      (void)MarkVolumeMapDirty(maps, d.letter);
    }
  }

  if (!Exec("DROP TABLE IF EXISTS pe_saved_drives; DROP TABLE IF EXISTS pe_saved_folders;"
            " DROP TABLE IF EXISTS pe_saved_machine; DROP TABLE IF EXISTS pe_letters;"
            " CREATE TABLE pe_saved_drives AS SELECT * FROM drives;"
            " CREATE TABLE pe_saved_folders AS SELECT * FROM folders;"
            " CREATE TABLE pe_saved_machine AS SELECT * FROM machine;"
            " CREATE TABLE pe_letters(installed TEXT PRIMARY KEY, pe TEXT NOT NULL);")) {
    return Fail(error, "cannot keep the installed state in host.db");
  }
  for (const auto& [from, to] : letters) (void)SaveLetter(from, to);

  // The PE's drive table.
  for (const DriveEntry& d : installed_drives) (void)RemoveDrive(d.letter);
  for (const DriveEntry& d : installed_drives) {
    auto it = letters.find(d.letter);
    if (it == letters.end() || !IsVolume(d)) continue;
    DriveEntry moved = d;
    moved.letter = it->second;
    if (d.mount == "filter") {
      // Mounted again without the filter, as Windows PE mounts it.
      std::string why;
      if (!MountNtfsDrive(moved, &why)) return Fail(error, Letter(d.letter) + ": " + why);
      moved.mount = "ntfs-3g";
    }
    if (!SetDrive(moved)) return Fail(error, "cannot set drive " + Letter(moved.letter) + ":");
  }
  DriveEntry boot;
  boot.letter = kPeSystemDrive;
  boot.type = DriveType::kFixed;
  boot.label = u"Boot";
  boot.folder = x;
  DriveEntry cd_drive;
  cd_drive.letter = cd;
  cd_drive.type = DriveType::kCdrom;
  cd_drive.file_system = u"CDFS";
  cd_drive.label = u"QVNPE";
  cd_drive.folder = cd_folder;
  if (!SetDrive(boot) || !SetDrive(cd_drive)) return Fail(error, "cannot set the PE's drives");

  const std::u16string pe_system = std::u16string{kPeSystemDrive} + u":\\Windows\\System32";
  if (!Exec("DELETE FROM folders;") || !SetMachineFact("SystemFolder", pe_system) ||
      !SetMachineFact("ProgramFolder", pe_system) ||
      !SetMachineFact("TempFolder", std::u16string{kPeSystemDrive} + u":\\Windows\\Temp") ||
      !SetMachineFact("Profile", kPeProfile)) {
    return Fail(error, "cannot set the PE's facts");
  }
  // The PE's own registry, empty at every start.
  for (const char* f : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    fs::remove(pe + f, ec);
  }
  ResetHostForTest();  // the registry opens the profile's file next
  return true;
}

bool LeaveWindowsPe(std::string* error) {
  if (!InWindowsPe()) return Fail(error, "the host is not in Windows PE");
  CancelEveryConnection();
  const std::map<char16_t, char16_t> letters = SavedLetters();
  const std::vector<DriveEntry> saved = SavedDrives();
  std::map<char16_t, DriveEntry> now;
  for (DriveEntry& d : ListDrives()) now[d.letter] = d;

  std::vector<DriveEntry> back;
  for (const DriveEntry& d : saved) {
    auto it = letters.find(d.letter);
    auto current = it == letters.end() ? now.end() : now.find(it->second);
    if (current == now.end()) {
      back.push_back(d);  // not a volume the PE saw: as it was
      continue;
    }
    // The volume as the PE left it, at its letter again.
    DriveEntry volume = current->second;
    volume.letter = d.letter;
    volume.mount = d.mount;
    back.push_back(volume);
  }
  for (const auto& [letter, d] : now) (void)RemoveDrive(letter);
  for (const DriveEntry& d : back) {
    if (!SetDrive(d)) return Fail(error, "cannot set drive " + Letter(d.letter) + ":");
  }
  if (!Exec("DELETE FROM folders; INSERT INTO folders SELECT * FROM pe_saved_folders;"
            " DELETE FROM machine; INSERT INTO machine SELECT * FROM pe_saved_machine;"
            " DROP TABLE pe_saved_drives; DROP TABLE pe_saved_folders;"
            " DROP TABLE pe_saved_machine; DROP TABLE pe_letters;")) {
    return Fail(error, "cannot restore the installed state from host.db");
  }
  ResetHostForTest();  // the registry opens the profile's file next

  // The filter serves its volumes again (their maps untrusted since the PE).
  bool filtered = false;
  for (const DriveEntry& d : back) filtered = filtered || d.mount == "filter";
  if (filtered) {
    std::string why;
    for (const DriveEntry& d : back) {
      if (d.mount == "filter" && !UnmountFolder(d.folder, &why)) return Fail(error, why);
    }
    if (!StartFilterDaemon(&why)) return Fail(error, "the volume filter did not start: " + why);
    for (const DriveEntry& d : back) {
      if (d.mount == "filter" && !MountFilteredDrive(d, &why)) {
        return Fail(error, Letter(d.letter) + ": " + why);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(WindowsPeFolder(), ec);
  return true;
}

}  // namespace platform
