// msiexec: the stand-in of the system's installer service, for the packages
// the setup tool installs (Package\*.msi and its patch *.msp). Every command
// line it receives is appended to <host root>/commands.log first.
//
//   msiexec /i PACKAGE [ADDLOCAL=FEATURE,...|ALL] [PROPERTY=VALUE ...] [/qn|/quiet|/passive|/qb]
//   msiexec /p PATCH [PROPERTY=VALUE ...] [/qn ...]
//
// A package of this host is a text in INF syntax (read through the Setup API,
// platform/setupapi.h): [Product] ProductName, ProductCode, ProductVersion;
// [Features] "FEATURE = FILE-SECTION"; each file section's lines "NAME =
// TARGET-FOLDER, SOURCE" copy SOURCE (below the package's folder: an
// uncompressed source layout) to TARGET-FOLDER\NAME. /i installs the features
// ADDLOCAL names (all without it) and registers the product under
// HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\<ProductCode>
// (DisplayName, DisplayVersion, InstallSource). A patch: [Patch] Name,
// TargetProductCode; /p adds its name to the product's "Patches" (REG_MULTI_SZ,
// once). Exits with 0; 1 after the installer's message when the package cannot
// be opened, names a feature it lacks, a file cannot be copied or a patch's
// product is not installed; 2 with the usage on standard error for another
// command line; "msiexec /?" (or --help) prints it.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

using platform::INFCONTEXT;
using platform::InfHandle;

constexpr const char* kUsage =
    "usage: msiexec /i PACKAGE [ADDLOCAL=FEATURE,...|ALL] [PROPERTY=VALUE ...] [/qn]\n"
    "       msiexec /p PATCH [PROPERTY=VALUE ...] [/qn]\n"
    "  the host's installer service for the setup tool's packages\n";

constexpr std::u16string_view kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

int Refused(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  return 1;
}

std::u16string Value(const InfHandle& inf, const char16_t* section, const char16_t* key) {
  INFCONTEXT line;
  std::u16string value;
  if (!platform::SetupFindFirstLine(inf, section, key, &line) ||
      !platform::SetupGetStringField(line, 1, &value)) {
    return {};
  }
  return value;
}

std::vector<std::u16string> SplitList(std::u16string_view list) {
  std::vector<std::u16string> items;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == u',') {
      if (i > start) items.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

bool MakeFolders(const std::u16string& folder) {
  if (platform::GetFileAttributes(folder) != platform::INVALID_FILE_ATTRIBUTES) return true;
  const size_t cut = folder.rfind(u'\\');
  if (cut != std::u16string::npos && cut > 2 && !MakeFolders(folder.substr(0, cut))) return false;
  return platform::CreateDirectory(folder) ||
         platform::GetLastError() == platform::ERROR_ALREADY_EXISTS;
}

// Copies the files of |section| from below |source_folder|.
bool InstallFiles(const InfHandle& package, const std::u16string& section,
                  const std::u16string& source_folder) {
  INFCONTEXT line;
  if (!platform::SetupFindFirstLine(package, section, nullptr, &line)) {
    return platform::GetLastError() == platform::ERROR_LINE_NOT_FOUND;
  }
  do {
    std::u16string name, folder, source;
    if (!platform::SetupGetStringField(line, 0, &name) ||
        !platform::SetupGetStringField(line, 1, &folder) ||
        !platform::SetupGetStringField(line, 2, &source) || name.empty()) {
      return false;
    }
    if (!MakeFolders(folder) ||
        !platform::CopyFile(source_folder + u"\\" + source, folder + u"\\" + name, false)) {
      std::fprintf(stderr, "Error 1308. Source file not found or not copied: %s (error %u)\n",
                   platform::ToUtf8(source).c_str(), platform::GetLastError());
      return false;
    }
  } while (platform::SetupFindNextLine(line, &line));
  return true;
}

int Install(const std::u16string& package_path, const std::vector<std::u16string>& properties) {
  InfHandle package =
      platform::SetupOpenInfFile(package_path, nullptr, platform::INF_STYLE_WIN4, nullptr);
  const std::u16string code = package ? Value(package, u"Product", u"ProductCode") : u"";
  if (code.empty()) {
    return Refused(
        "This installation package could not be opened. Verify that the package exists and "
        "that you can access it, or contact the application vendor to verify that this is a "
        "valid Windows Installer package.");
  }
  const std::u16string full = platform::GetFullPathName(package_path);
  const std::u16string folder = full.substr(0, full.rfind(u'\\'));
  std::vector<std::u16string> wanted;
  for (const std::u16string& p : properties) {
    if (platform::CompareIgnoreCase(p.substr(0, 9), u"ADDLOCAL=") == 0)
      wanted = SplitList(p.substr(9));
  }
  std::vector<std::pair<std::u16string, std::u16string>> features;  // name, file section
  INFCONTEXT line;
  if (platform::SetupFindFirstLine(package, u"Features", nullptr, &line)) {
    do {
      std::u16string name, files;
      platform::SetupGetStringField(line, 0, &name);
      if (platform::SetupGetFieldCount(line) >= 1) platform::SetupGetStringField(line, 1, &files);
      features.emplace_back(name, files);
    } while (platform::SetupFindNextLine(line, &line));
  }
  const bool all =
      wanted.empty() || (wanted.size() == 1 && platform::EqualsIgnoreCase(wanted[0], u"ALL"));
  for (const std::u16string& w : wanted) {
    bool known = all;
    for (const auto& f : features) known |= platform::EqualsIgnoreCase(f.first, w);
    if (!known) {
      std::fprintf(stderr, "The feature %s is not in this installation package.\n",
                   platform::ToUtf8(w).c_str());
      return 1;
    }
  }
  for (const auto& [name, files] : features) {
    bool chosen = all;
    for (const std::u16string& w : wanted) chosen |= platform::EqualsIgnoreCase(w, name);
    if (chosen && !files.empty() && !InstallFiles(package, files, folder)) return 1;
  }
  platform::RegKey product;
  if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, std::u16string(kUninstallKey) + code,
                               platform::KEY_ALL_ACCESS, &product) != platform::ERROR_SUCCESS ||
      platform::RegSetString(product, u"DisplayName", Value(package, u"Product", u"ProductName")) !=
          platform::ERROR_SUCCESS ||
      platform::RegSetString(product, u"DisplayVersion",
                             Value(package, u"Product", u"ProductVersion")) !=
          platform::ERROR_SUCCESS ||
      platform::RegSetString(product, u"InstallSource", folder) != platform::ERROR_SUCCESS) {
    return Refused("Error 1402. Could not open the product's registry key.");
  }
  return 0;
}

int Patch(const std::u16string& patch_path) {
  InfHandle patch =
      platform::SetupOpenInfFile(patch_path, nullptr, platform::INF_STYLE_WIN4, nullptr);
  const std::u16string target = patch ? Value(patch, u"Patch", u"TargetProductCode") : u"";
  const std::u16string name = patch ? Value(patch, u"Patch", u"Name") : u"";
  if (target.empty() || name.empty()) {
    return Refused(
        "This patch package could not be opened. Verify that the patch package exists and "
        "that you can access it, or contact the application vendor to verify that this is a "
        "valid Windows Installer patch package.");
  }
  platform::RegKey product;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, std::u16string(kUninstallKey) + target,
                             platform::KEY_ALL_ACCESS, &product) != platform::ERROR_SUCCESS) {
    return Refused(
        "The upgrade patch cannot be installed by the Windows Installer service because the "
        "program to be upgraded may be missing, or the upgrade patch may update a different "
        "version of the program.");
  }
  std::vector<uint8_t> bytes(1024);
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(bytes.size());
  std::vector<std::u16string> patches;
  if (platform::RegQueryValueEx(product, u"Patches", &type, bytes.data(), &size) ==
          platform::ERROR_SUCCESS &&
      type == platform::REG_MULTI_SZ) {
    bytes.resize(size);
    patches = platform::ParseMultiString(bytes);
  }
  for (const std::u16string& p : patches) {
    if (platform::EqualsIgnoreCase(p, name)) return 0;
  }
  patches.push_back(name);
  if (platform::RegSetValueEx(product, u"Patches", platform::REG_MULTI_SZ,
                              platform::StoreMultiString(patches)) != platform::ERROR_SUCCESS) {
    return Refused("Error 1402. Could not open the product's registry key.");
  }
  return 0;
}

bool IsQuietOption(std::string_view arg) {
  std::string lower(arg);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "/qn" || lower == "/quiet" || lower == "/passive" || lower == "/qb" ||
         lower == "/q";
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("msiexec", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (argc < 3) return platform::UsageError(kUsage);
  const std::string action = platform::ToUtf8(platform::ToLower(platform::FromUtf8(argv[1])));
  if (action != "/i" && action != "/p") {
    return platform::UsageError(kUsage, "msiexec: unknown option " + std::string(argv[1]));
  }
  std::vector<std::u16string> properties;
  for (int i = 3; i < argc; ++i) {
    if (IsQuietOption(argv[i])) continue;
    const std::u16string p = platform::FromUtf8(argv[i]);
    if (p.find(u'=') == std::u16string::npos || p[0] == u'/') {
      return platform::UsageError(kUsage, "msiexec: unknown argument " + std::string(argv[i]));
    }
    properties.push_back(p);
  }
  const std::u16string path = platform::FromUtf8(argv[2]);
  return action == "/i" ? Install(path, properties) : Patch(path);
}
