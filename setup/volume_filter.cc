#include "setup/volume_filter.h"

#include <cstdio>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/setupapi.h"
#include "platform/text.h"

namespace qvn::setup {
namespace {

using platform::ERROR_SUCCESS;
using platform::RegKey;
using platform::ScHandle;

// The relative INF name the removal hands the co-installer (the current
// directory is the install folder).
constexpr const char16_t* kRelativeInf = u"QVN.inf";

// Runs |change| under the state's lock unless the install was abandoned;
// false then, and nothing ran.
template <typename Change>
bool Changing(InstallState& state, Change change) {
  std::lock_guard<std::mutex> guard(state.changes);
  if (state.abandoned) return false;
  change();
  return true;
}

void Note(const char* step, uint32_t error) {
  std::fprintf(stderr, "QVNinsDrv: %s failed (error %u).\n", step, error);
}

// UpperFilters of an open class key, the whole value; false when missing or
// of another type.
bool ReadFilterList(const RegKey& key, std::vector<uint8_t>* bytes) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (platform::RegQueryValueEx(key, platform::kUpperFiltersValue, &type, nullptr, &size) !=
          ERROR_SUCCESS ||
      type != platform::REG_MULTI_SZ) {
    return false;
  }
  bytes->assign(size, 0);
  if (platform::RegQueryValueEx(key, platform::kUpperFiltersValue, &type, bytes->data(), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  bytes->resize(size);
  return true;
}

bool DriverListed() {
  RegKey key;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                             platform::KEY_READ, &key) != ERROR_SUCCESS) {
    return false;  // a key that cannot be opened counts as not installed
  }
  std::vector<uint8_t> bytes;
  return ReadFilterList(key, &bytes) && ListsDriver(bytes);
}

// The removal's steps 1 to 5: the entry out of the list. True when it was there.
bool TakeEntryOut() {
  RegKey key;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                             platform::KEY_READ | platform::KEY_WRITE, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> kept;
  if (!ReadFilterList(key, &bytes) || !ListWithoutDriver(bytes, &kept)) return false;
  const uint32_t rc =
      platform::RegSetValueEx(key, platform::kUpperFiltersValue, platform::REG_MULTI_SZ, kept);
  if (rc != ERROR_SUCCESS) Note("writing UpperFilters", rc);
  return rc == ERROR_SUCCESS;
}

// The driver service, opened through a manager; invalid when it does not exist.
struct DriverService {
  ScHandle manager;
  ScHandle service;
};

DriverService OpenDriverService() {
  DriverService d;
  d.manager = platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  if (d.manager) {
    d.service = platform::OpenService(d.manager, kDriverServiceName, platform::SERVICE_ALL_ACCESS);
  }
  return d;
}

void StopDriverService(const DriverService& d) {
  if (!d.service) return;
  platform::SERVICE_STATUS status;
  (void)platform::ControlService(d.service, platform::SERVICE_CONTROL_STOP, &status);
}

bool DriverServiceExists() { return static_cast<bool>(OpenDriverService().service); }

void DeleteMadeFiles(InstallState& state) {
  for (const std::u16string& f : state.made_files) (void)platform::DeleteFile(f);
  state.made_files.clear();
}

// Notes the queue's targets that do not exist yet: what its commit creates.
uint32_t NoteNewTarget(void* context, uint32_t notification, const platform::FilePaths& paths) {
  if (platform::GetFileAttributes(paths.target) == platform::INVALID_FILE_ATTRIBUTES) {
    static_cast<std::vector<std::u16string>*>(context)->push_back(paths.target);
  }
  return 0;
}

// The install's steps 4 to 8 with the INF closed at the end (step 10): true
// when every step succeeded.
bool InstallFromInf(InstallState& state, const std::u16string& inf_path) {
  platform::InfHandle inf =
      platform::SetupOpenInfFile(inf_path, nullptr, platform::INF_STYLE_WIN4, nullptr);
  if (!inf) {
    Note("SetupOpenInfFile", platform::GetLastError());
    return false;
  }
  StopDriverService(OpenDriverService());
  platform::FileQueue queue = platform::SetupOpenFileQueue();
  if (!queue) {
    Note("SetupOpenFileQueue", platform::GetLastError());
    return false;
  }
  if (!platform::SetupInstallFilesFromInfSection(inf, nullptr, queue, u"DefaultInstall.NT",
                                                 state.install_folder.c_str(),
                                                 platform::SP_COPY_NEWER_OR_SAME)) {
    Note("SetupInstallFilesFromInfSection", platform::GetLastError());
    return false;
  }
  std::unique_ptr<platform::DefaultQueueContext> context =
      platform::SetupInitDefaultQueueCallback(/*console window=*/0);
  if (!context) {
    Note("SetupInitDefaultQueueCallback", platform::GetLastError());
    return false;
  }
  (void)platform::SetupScanFileQueue(queue, &NoteNewTarget, &state.made_files);
  if (!platform::SetupCommitFileQueue(0, queue, &platform::SetupDefaultQueueCallback,
                                      context.get())) {
    Note("SetupCommitFileQueue", platform::GetLastError());
    return false;
  }
  state.made_driver_service = !DriverServiceExists();
  if (!platform::SetupInstallServicesFromInfSection(inf, u"DefaultInstall.NT.Services", 0)) {
    Note("SetupInstallServicesFromInfSection", platform::GetLastError());
    return false;
  }
  if (!platform::SetupInstallFromInfSection(
          0, inf, u"DefaultInstall.NT", platform::SPINST_INIFILES | platform::SPINST_REGISTRY,
          nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr)) {
    Note("SetupInstallFromInfSection", platform::GetLastError());
    return false;
  }
  return true;
}

}  // namespace

void RollBackVolumeFilter(InstallState& state) {
  (void)RemoveVolumeFilter(state);
  Changing(state, [&state] {
    if (state.made_driver_service) {
      DriverService d = OpenDriverService();
      StopDriverService(d);
      if (d.service) (void)platform::DeleteService(d.service);
      state.made_driver_service = false;
    }
    DeleteMadeFiles(state);
  });
}

bool BindCoInstaller(std::u16string_view install_folder, CoInstaller* co) {
  *co = CoInstaller();
  std::u16string path(install_folder);
  path += u'\\';
  path += kCoInstallerName;
  platform::Library library = platform::LoadLibrary(path);
  if (!library) return false;
  auto bind = [&library](const char* name) {
    return reinterpret_cast<WdfCoInstallerCall>(platform::GetProcAddress(library, name));
  };
  CoInstaller bound;
  bound.WdfPreDeviceInstall = bind("WdfPreDeviceInstall");
  bound.WdfPostDeviceInstall = bind("WdfPostDeviceInstall");
  bound.WdfPreDeviceRemove = bind("WdfPreDeviceRemove");
  bound.WdfPostDeviceRemove = bind("WdfPostDeviceRemove");
  if (bound.WdfPreDeviceInstall == nullptr || bound.WdfPostDeviceInstall == nullptr ||
      bound.WdfPreDeviceRemove == nullptr || bound.WdfPostDeviceRemove == nullptr) {
    return false;
  }
  bound.library = std::move(library);
  *co = std::move(bound);
  return true;
}

bool ListsDriver(std::span<const uint8_t> bytes) {
  for (const std::u16string& e : platform::ParseMultiString(bytes)) {
    if (e == kDriverServiceName) return true;
  }
  return false;
}

bool ListWithoutDriver(std::span<const uint8_t> bytes, std::vector<uint8_t>* out) {
  std::vector<std::u16string> entries = platform::ParseMultiString(bytes);
  const size_t before = entries.size();
  std::erase_if(entries, [](const std::u16string& e) { return e == kDriverServiceName; });
  if (entries.size() == before) return false;
  *out = platform::StoreMultiString(entries);
  return true;
}

int InstallVolumeFilter(InstallState& state) {
  const std::u16string inf_path = state.install_folder + u"\\QVN.inf";
  bool listed = false;
  if (!state.force_install && !Changing(state, [&listed] { listed = DriverListed(); })) return -1;
  if (listed) return 0;
  if (const uint32_t rc = state.co.WdfPreDeviceInstall(inf_path.c_str(), kWdfSection); rc != 0) {
    Note("WdfPreDeviceInstall", rc);
    return -1;
  }
  bool installed = false;
  if (!Changing(state, [&] { installed = InstallFromInf(state, inf_path); })) return -1;
  if (installed) {
    const uint32_t rc = state.co.WdfPostDeviceInstall(inf_path.c_str(), kWdfSection);
    if (rc == 0) {
      bool done = false;
      Changing(state, [&done] {
        // The next clean start of the service owes a weekly job. A missing
        // settings key is left missing.
        RegKey key;
        if (OpenSettingsKey(platform::KEY_WRITE, &key) == ERROR_SUCCESS) {
          (void)WriteSettingsDword(key, kLastFullTimeValue, 0);
        }
        done = true;
      });
      return done ? 0 : -1;
    }
    Note("WdfPostDeviceInstall", rc);
  }
  RollBackVolumeFilter(state);
  return -1;
}

int RemoveVolumeFilter(InstallState& state) {
  bool removed = false;
  DriverService driver;
  if (!Changing(state, [&] {
        removed = TakeEntryOut();
        if (!removed) return;
        driver = OpenDriverService();
        StopDriverService(driver);
      })) {
    return -1;
  }
  if (!removed) return -1;
  (void)state.co.WdfPreDeviceRemove(kRelativeInf, kWdfSection);
  Changing(state, [&driver] {
    if (driver.service) (void)platform::DeleteService(driver.service);
  });
  (void)state.co.WdfPostDeviceRemove(kRelativeInf, kWdfSection);
  return 0;
}

uint32_t InstallThreadProc(InstallState& state) {
  return static_cast<uint32_t>(InstallVolumeFilter(state));
}

void AbandonInstall(InstallState& state) {
  std::lock_guard<std::mutex> guard(state.changes);
  state.abandoned = true;
  const bool removed = TakeEntryOut();
  if (removed || state.made_driver_service) {
    DriverService d = OpenDriverService();
    StopDriverService(d);
    if (d.service) (void)platform::DeleteService(d.service);
  }
  DeleteMadeFiles(state);
}

}  // namespace qvn::setup
