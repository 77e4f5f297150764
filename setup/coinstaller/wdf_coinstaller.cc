// "WdfCoInstaller01009.dll": the host's kernel-mode driver framework
// co-installer, version 1.9, beside the setup tool. Its four entry points take
// the INF's path and the name of the INF's framework section ("QVN.NT.WDF",
// whose KmdfService line names the driver's service and its framework
// section with the KmdfLibraryVersion it was built for) and return 0 or a
// Windows error:
//
//   WdfPreDeviceInstall   the framework section is there and asks for version
//                         1.9 or older (ERROR_OLD_WIN_VERSION for a newer one)
//   WdfPostDeviceInstall  the driver's service exists now
//   WdfPreDeviceRemove, WdfPostDeviceRemove
//                         the framework section is there
//
// The framework itself is part of the host (its filter daemon), so there is
// no framework runtime to install or update.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/services.h"
#include "platform/setupapi.h"
#include "platform/text.h"

namespace {

constexpr uint32_t ERROR_OLD_WIN_VERSION = 1150;
constexpr uint32_t kFrameworkMajor = 1;
constexpr uint32_t kFrameworkMinor = 9;

struct FrameworkSection {
  std::u16string service;
  std::u16string version;  // "1.9"
};

// Reads the section's KmdfService line and the version of the section it
// names; a Windows error when the INF or either is missing.
uint32_t ReadFrameworkSection(const char16_t* inf_path, const char16_t* section,
                              FrameworkSection* out) {
  if (inf_path == nullptr || section == nullptr) return platform::ERROR_INVALID_PARAMETER;
  platform::InfHandle inf =
      platform::SetupOpenInfFile(inf_path, nullptr, platform::INF_STYLE_WIN4, nullptr);
  if (!inf) return platform::GetLastError();
  platform::INFCONTEXT line;
  std::u16string wdf_section;
  if (!platform::SetupFindFirstLine(inf, section, u"KmdfService", &line) ||
      !platform::SetupGetStringField(line, 1, &out->service) ||
      !platform::SetupGetStringField(line, 2, &wdf_section)) {
    return platform::GetLastError();
  }
  if (!platform::SetupFindFirstLine(inf, wdf_section, u"KmdfLibraryVersion", &line) ||
      !platform::SetupGetStringField(line, 1, &out->version)) {
    return platform::GetLastError();
  }
  return platform::ERROR_SUCCESS;
}

// "major.minor" as two numbers; nullopt when it is not that.
std::optional<std::pair<uint32_t, uint32_t>> ParseVersion(const std::u16string& text) {
  const size_t dot = text.find(u'.');
  if (dot == std::u16string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  uint32_t parts[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    const std::u16string digits = p == 0 ? text.substr(0, dot) : text.substr(dot + 1);
    if (digits.size() > 6) return std::nullopt;
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') return std::nullopt;
      parts[p] = parts[p] * 10 + static_cast<uint32_t>(c - u'0');
    }
  }
  return std::make_pair(parts[0], parts[1]);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t WdfPreDeviceInstall(const char16_t* inf_path,
                                                                    const char16_t* section) {
  FrameworkSection wdf;
  if (const uint32_t rc = ReadFrameworkSection(inf_path, section, &wdf); rc != 0) return rc;
  const auto version = ParseVersion(wdf.version);
  if (!version) return platform::ERROR_INVALID_DATA;
  if (version->first > kFrameworkMajor ||
      (version->first == kFrameworkMajor && version->second > kFrameworkMinor)) {
    return ERROR_OLD_WIN_VERSION;
  }
  return platform::ERROR_SUCCESS;
}

__attribute__((visibility("default"))) uint32_t WdfPostDeviceInstall(const char16_t* inf_path,
                                                                     const char16_t* section) {
  FrameworkSection wdf;
  if (const uint32_t rc = ReadFrameworkSection(inf_path, section, &wdf); rc != 0) return rc;
  platform::ScHandle manager =
      platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_CONNECT);
  if (!manager) return platform::GetLastError();
  platform::ScHandle service =
      platform::OpenService(manager, wdf.service, platform::SERVICE_QUERY_STATUS);
  return service ? platform::ERROR_SUCCESS : platform::GetLastError();
}

__attribute__((visibility("default"))) uint32_t WdfPreDeviceRemove(const char16_t* inf_path,
                                                                   const char16_t* section) {
  FrameworkSection wdf;
  return ReadFrameworkSection(inf_path, section, &wdf);
}

__attribute__((visibility("default"))) uint32_t WdfPostDeviceRemove(const char16_t* inf_path,
                                                                    const char16_t* section) {
  FrameworkSection wdf;
  return ReadFrameworkSection(inf_path, section, &wdf);
}

}  // extern "C"
