#include "engine/recovery_cd.h"

#include <array>
#include <vector>

#include "engine/log.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

#define QVN_EXPORT __attribute__((visibility("default")))

namespace qvn {
namespace {

// The buffers of the build: folders of 256 units, command lines of 512.
constexpr size_t kFolderUnits = 256;
// 512 bytes hold 256 UTF-16 units, counting a terminating zero if the value has one.
constexpr size_t kValueBytes = 512;

// A REG_SZ value of at most 512 bytes as text (up to its first zero); empty
// when it cannot be read.
std::u16string ReadText(const platform::RegKey& key, std::u16string_view name) {
  std::array<uint8_t, kValueBytes> bytes{};
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(bytes.size());
  // |size| goes in as the buffer's capacity and comes back as the value's length, so a longer
  // value fails here and reads as empty.
  if (platform::RegQueryValueEx(key, name, &type, bytes.data(), &size) != platform::ERROR_SUCCESS) {
    return {};
  }
  std::u16string text;
  // Units are put together low byte first; the bound i + 1 < size leaves out an odd last byte.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

bool Exists(std::u16string_view path) {
  return platform::GetFileAttributes(path) != platform::INVALID_FILE_ATTRIBUTES;
}
bool IsFolder(std::u16string_view path) {
  const uint32_t a = platform::GetFileAttributes(path);
  return a != platform::INVALID_FILE_ATTRIBUTES && (a & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsFile(std::u16string_view path) {
  const uint32_t a = platform::GetFileAttributes(path);
  return a != platform::INVALID_FILE_ATTRIBUTES && (a & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Runs |command_line| hidden and waits for it; its exit code is not read.
void Run(const std::u16string& command_line) { (void)CreateProc(command_line); }

// A folder that goes into a command line between double quotes: a quote of
// its own would end the argument and let the rest of the text add others.
bool Quotable(std::u16string_view folder) { return folder.find(u'"') == std::u16string_view::npos; }

}  // namespace

int DeleteFolderTree(std::u16string_view folder) {
  const std::u16string root(folder);
  platform::File handle = platform::OpenFolderNoFollow(root);
  if (handle) {
    std::vector<std::u16string> folders;
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(root + u"\\*", &data);
    if (find) {
      do {
        if (data.name == u"." || data.name == u"..") continue;
        if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
          // Subfolders are only noted here and removed after the listing ends, so no search stays
          // open during the recursion.
          folders.push_back(data.name);
        } else {
          (void)platform::DeleteFileInFolder(handle, data.name);
        }
      } while (platform::FindNextFile(find, &data));
    }
    find = platform::FindHandle();
    for (const std::u16string& name : folders) {
      // A folder that turns out to be a link is deleted as one.
      if (platform::File sub = platform::OpenFolderNoFollow(root + u"\\" + name); sub) {
        // The handle only served to tell a real folder from a link; the recursive call opens the
        // folder again by its path.
        sub.Close();
        (void)DeleteFolderTree(root + u"\\" + name);
      } else {
        (void)platform::DeleteFileInFolder(handle, name);
      }
    }
  }
  handle.Close();
  (void)platform::RemoveDirectory(root);
  return 1;
}

std::u16string FindAikTools() {
  const std::u16string system = platform::GetSystemDirectory();
  if (system.size() >= 3) {
    // The first three units are the drive root: "C:\Windows\System32" gives "C:\Program
    // Files\Windows AIK\Tools".
    const std::u16string tools = system.substr(0, 3) + u"Program Files\\Windows AIK\\Tools";
    if (Exists(tools)) return tools;
  }
  platform::RegKey studio;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\ComponentStudio",
                             platform::KEY_READ, &studio) != platform::ERROR_SUCCESS) {
    return {};
  }
  if (ReadText(studio, u"Type") != u"AIK") return {};
  std::u16string name;
  // Only the first subkey, index 0, is looked at.
  if (platform::RegEnumKeyEx(studio, 0, &name) != platform::ERROR_SUCCESS) return {};
  platform::RegKey version;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE,
                             u"SOFTWARE\\Microsoft\\ComponentStudio\\" + name, platform::KEY_READ,
                             &version) != platform::ERROR_SUCCESS) {
    return {};
  }
  const std::u16string servicing = ReadText(version, u"ServicingPath");
  const size_t at = servicing.find(u"\\Servicing");
  if (at == std::u16string::npos || at == 0) return {};
  // Keeps what precedes the first "\Servicing": "D:\Kit\Tools\Servicing" gives "D:\Kit\Tools".
  return servicing.substr(0, at);
}

int32_t MakeISOImpl() {
  std::u16string destination;
  {
    platform::RegKey key;
    if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) return -1;
    std::array<char16_t, kDestinationBytes / 2> buffer{};
    ReadSettingsText(key, kDestinationValue, buffer);
    destination = std::u16string(SettingsText(buffer));
  }
  if (destination.empty()) return -1;
  const std::u16string work = destination + u"\\QVNImageBackup\\Catalog";
  const std::u16string module = platform::GetModuleFileName();
  const size_t slash = module.rfind(u'\\');
  if (work.size() >= kFolderUnits || !Quotable(work) || slash == std::u16string::npos) return -1;
  const std::u16string host = module.substr(0, slash);

  const std::u16string tools = FindAikTools();
  if (tools.empty() || tools.size() >= kFolderUnits || !Quotable(tools)) return -2;

  const std::u16string pe = work + u"\\QVNPE_x86";
  const std::u16string iso = work + u"\\QVNPE_x86.iso";
  const std::u16string system32 = pe + u"\\mount\\Windows\\System32";
  (void)platform::DeleteFile(iso);
  (void)DeleteFolderTree(pe);

  // A CD without the recovery program or its start script cannot restore
  // anything: no CD is made.
  const std::u16string sources[] = {u"startnet.cmd", u"QVNDRClient.exe"};
  // Where each is beside the program: the recovery client as the Windows
  // name says, or without ".exe", as a Linux executable is named.
  std::u16string from[2];
  for (size_t i = 0; i < 2; ++i) {
    const std::u16string path = host + u"\\" + sources[i];
    if (IsFile(path)) {
      from[i] = path;
    } else if (path.ends_with(u".exe") && IsFile(path.substr(0, path.size() - 4))) {
      from[i] = path.substr(0, path.size() - 4);
    } else {
      WriteLog(LOG_ERROR, u"MakeISO: %s is missing.", path);
      return -3;
    }
  }

  Run(platform::Format(u"\"%s\\PETools\\copype.cmd\" x86 \"%s\\QVNPE_x86\"", tools, work));
  Run(platform::Format(
      u"\"%s\\x86\\imagex\" /mountrw \"%s\\QVNPE_x86\\winpe.wim\" 1 \"%s\\QVNPE_x86\\mount\"",
      tools, work, work));
  bool complete = true;
  if (!IsFolder(system32)) {
    WriteLog(LOG_ERROR, u"MakeISO: the Windows PE image did not mount: %s.", pe + u"\\winpe.wim");
    complete = false;
  } else {
    (void)platform::MoveFile(system32 + u"\\startnet.cmd",
                             platform::Format(u"%s.bak", system32 + u"\\startnet.cmd"));
    for (size_t i = 0; i < 2; ++i) {
      if (!platform::CopyFile(from[i], system32 + u"\\" + sources[i], false)) {
        WriteLog(LOG_ERROR, u"MakeISO: copy %s failed: %d.", from[i], platform::GetLastError());
        complete = false;
      }
    }
  }
  Run(platform::Format(u"\"%s\\x86\\imagex\" /unmount \"%s\\QVNPE_x86\\mount\" /commit", tools,
                       work));
  if (IsFolder(system32)) {
    // Still mounted: the changes did not go back into winpe.wim. The mount
    // is let go without them, so the work folder can be removed.
    WriteLog(LOG_ERROR, u"MakeISO: the Windows PE image was not written back: %s.",
             pe + u"\\winpe.wim");
    Run(platform::Format(u"\"%s\\x86\\imagex\" /unmount \"%s\\QVNPE_x86\\mount\"", tools, work));
    complete = false;
  }
  if (complete &&
      !platform::CopyFile(pe + u"\\winpe.wim", pe + u"\\ISO\\sources\\boot.wim", false)) {
    WriteLog(LOG_ERROR, u"MakeISO: copy %s failed: %d.", pe + u"\\winpe.wim",
             platform::GetLastError());
    complete = false;
  }
  (void)platform::DeleteFile(pe + u"\\winpe.wim");
  if (complete) {
    Run(
        platform::Format(u"\"%s\\x86\\oscdimg\" -n -b\"%s\\QVNPE_x86\\etfsboot.com\" "
                         u"\"%s\\QVNPE_x86\\ISO\" \"%s\\QVNPE_x86.iso\"",
                         tools, work, work, work));
  }
  (void)platform::DeleteFile(pe + u"\\ISO\\sources\\boot.wim");
  (void)DeleteFolderTree(pe);
  if (!complete) return -3;
  if (!IsFile(iso)) {
    WriteLog(LOG_ERROR, u"MakeISO: no CD image was written: %s.", iso);
    return -3;
  }
  return 0;
}

}  // namespace qvn

extern "C" QVN_EXPORT int32_t MakeISO() { return qvn::MakeISOImpl(); }
