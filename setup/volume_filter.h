// The volume filter driver's installation and removal (doc/setup.md): the
// INF's sections through the Setup API (platform/setupapi.h), wrapped in the
// four calls of the framework co-installer "WdfCoInstaller01009.dll", the
// driver service "QVN", and the volume class's filter list UpperFilters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/library.h"

namespace qvn::setup {

inline constexpr std::u16string_view kCoInstallerName = u"WdfCoInstaller01009.dll";
inline constexpr const char16_t* kWdfSection = u"QVN.NT.WDF";
inline constexpr std::u16string_view kDriverServiceName = u"QVN";

// A co-installer entry point: the INF's path and the section name; 0 is success.
using WdfCoInstallerCall = uint32_t (*)(const char16_t* inf_path, const char16_t* section);

struct CoInstaller {
  platform::Library library;
  WdfCoInstallerCall WdfPreDeviceInstall = nullptr;
  WdfCoInstallerCall WdfPostDeviceInstall = nullptr;
  WdfCoInstallerCall WdfPreDeviceRemove = nullptr;
  WdfCoInstallerCall WdfPostDeviceRemove = nullptr;
};

// Loads the co-installer from |install_folder| by its full path (never from
// the current directory or a search path) and takes its four entry points.
// False when the library or one entry point is missing (*co then binds nothing).
bool BindCoInstaller(std::u16string_view install_folder, CoInstaller* co);

// What the install thread and the main thread share. The install folder, the
// force flag and the co-installer are set before the thread starts and only
// read by it. Every change the install makes to the host happens under
// |changes|, and none once |abandoned| is set: the main thread sets it when
// it gives up waiting and rolls the install back itself (AbandonInstall), so
// a thread still running (blocked in the co-installer) changes nothing after.
struct InstallState {
  std::u16string install_folder;  // the setup tool's folder, the current directory
  bool force_install = false;     // "-f"
  CoInstaller co;

  std::mutex changes;
  bool abandoned = false;
  // What this install created, for its roll-back: the driver service record
  // (it did not exist before), the files its queue copied to places where
  // there were none.
  bool made_driver_service = false;
  std::vector<std::u16string> made_files;
};

// Installs the driver unless it is installed (not for "-f"). 0 installed (and
// LastFullTime set to 0 when the settings key exists) or already installed;
// -1 failed, rolled back unless the co-installer's first call failed (before
// anything was changed) or the install was abandoned.
int InstallVolumeFilter(InstallState& state);
// 0 when the filter list held "QVN" and it was taken out (and the driver
// service stopped and deleted); -1 when the class key cannot be opened, the
// list is empty or missing, or holds no entry "QVN" (nothing changed).
int RemoveVolumeFilter(InstallState& state);
// A failed install's roll-back: RemoveVolumeFilter, then what this install
// made that the removal leaves: the driver service when the list did not
// hold the entry yet, and the files its queue copied.
void RollBackVolumeFilter(InstallState& state);
// The install thread's routine: InstallVolumeFilter's result as its exit code.
uint32_t InstallThreadProc(InstallState& state);
// On the main thread once the wait for the install thread ended without it:
// no change of the thread counts from now on; the filter entry is taken out,
// the driver service stopped and deleted when the entry was there or this
// install made it, and the files the install copied deleted. The co-installer
// is not called (it may be what hangs).
void AbandonInstall(InstallState& state);

// The filter list's byte rules (UpperFilters, REG_MULTI_SZ), parsed within
// the byte count the read returned: entries up to the list's empty string,
// a last entry without its terminator ending at the data's end.
// True when some entry is exactly "QVN".
[[nodiscard]] bool ListsDriver(std::span<const uint8_t> bytes);
// The list without its entries "QVN", every other entry unit for unit and in
// its order, as (kept units + terminators + 1) x 2 bytes. False (*out
// untouched) when no entry was left out.
bool ListWithoutDriver(std::span<const uint8_t> bytes, std::vector<uint8_t>* out);

}  // namespace qvn::setup
