#include <array>
#include <cstring>
#include <string>

#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

// The section's first bytes as every process must first see them:
// LogThreshold 10, everything else zero.
std::array<std::byte, sizeof(SharedState)> InitialSharedBytes() {
  std::array<std::byte, sizeof(SharedState)> bytes{};
  uint8_t threshold[4];
  platform::StoreLittleEndian32(threshold, 10);
  std::memcpy(bytes.data(), threshold, sizeof threshold);
  return bytes;
}

// Tries the Virtual Server folder on the system drive first, then the bare library name. The three
// function pointers are set together or not at all.
void BindVhdMountLibrary(EngineProcess& engine) {
  const std::u16string system = platform::GetSystemDirectory();
  // Keeps just the drive: "C:\Windows\system32" gives "C:".
  std::u16string path = system.substr(0, 2);
  path += u"\\Program Files\\Microsoft Virtual Server\\Vhdmount\\vhdmount.dll";
  platform::Library library = platform::LoadLibrary(path);
  if (!library) library = platform::LoadLibrary(u"vhdmount.dll");
  if (!library) return;
  auto mount = reinterpret_cast<MountVHDFunction>(platform::GetProcAddress(library, "MountVHD"));
  auto unmount =
      reinterpret_cast<UnmountVHDFunction>(platform::GetProcAddress(library, "UnmountVHD"));
  auto scsi = reinterpret_cast<GetSCSIAddressFunction>(
      platform::GetProcAddress(library, "GetSCSIAddress"));
  // The library stays loaded for the life of the process either way.
  engine.vhdmount = std::move(library);
  if (mount == nullptr || unmount == nullptr || scsi == nullptr) return;
  engine.MountVHD = mount;
  engine.UnmountVHD = unmount;
  engine.GetSCSIAddress = scsi;
}

}  // namespace

int MountVHDFile(const char16_t* image, const char16_t* temp, int check) __attribute__((weak));

EngineProcess& Engine() {
  // Allocated once and never deleted, so code that runs during process exit can still use it.
  static EngineProcess* engine = new EngineProcess;
  return *engine;
}

SharedState* Shared() { return Engine().shared; }

bool ExitRequested() {
  const EngineProcess& engine = Engine();
  if (!engine.exit_event.valid()) return false;
  return platform::WaitForSingleObject(engine.exit_event, 0) == platform::WAIT_OBJECT_0;
}

const char16_t* GetVSSProviderGuid() {
  EngineProcess& engine = Engine();
  // A non-zero first character marks the cached answer, so the registry is not read again until
  // DetachEngineForTest clears it.
  if (engine.provider_guid[0] != 0) return engine.provider_guid;
  std::u16string guid = kDefaultProviderGuid;
  platform::RegKey key;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE,
                             u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup",
                             platform::KEY_READ, &key) == platform::ERROR_SUCCESS) {
    uint8_t data[1024] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    if (platform::RegQueryValueEx(key, u"VSS Default Provider", &type, data, &size) ==
        platform::ERROR_SUCCESS) {
      std::u16string text;
      // An odd last byte is dropped: 5 bytes give two characters. A REG_MULTI_SZ value keeps its
      // inner zeros, so the brace search reaches past the first string.
      for (uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(platform::LoadLittleEndian16(data + i));
        if (c == 0 && type != platform::REG_MULTI_SZ) break;
        text.push_back(c);
      }
      // Cut after the first '}' and take the text from the first '{'.
      const size_t close = text.find(u'}');
      if (close != std::u16string::npos) {
        const size_t open = text.find(u'{');
        // "x{AB}y" has open 1 and close 4, so four characters from 1 give "{AB}". With a brace
        // missing or in the wrong order the default stays.
        if (open != std::u16string::npos && open < close) guid = text.substr(open, close - open + 1);
      }
    }
  }
  platform::CopyTruncated(engine.provider_guid, guid, 511);
  return engine.provider_guid;
}

void DllMain() {
  EngineProcess& engine = Engine();
  if (engine.attached) return;
  engine.attached = true;
  // 1. The shared record and the restore hook.
  const auto initial = InitialSharedBytes();
  engine.section = platform::SharedSection::Attach(kSharedSectionName, initial);
  engine.shared = engine.section.valid() ? static_cast<SharedState*>(engine.section.data()) : nullptr;
  engine.restore_hook = MountVHDFile;
  // 2. The exit event, created or opened in the state it has.
  engine.exit_event = platform::CreateEvent(true, false, kExitEventName);
  // 3. The provider identifier.
  (void)GetVSSProviderGuid();
  // 4, 5. The log path beside the host program, and the rotation.
  InitLogPath();
  // 6. The VHD mount library.
  BindVhdMountLibrary(engine);
}

void DetachEngineForTest() {
  EngineProcess& engine = Engine();
  // Cleared before Detach, because it points into the section.
  engine.shared = nullptr;
  engine.section.Detach();
  engine.exit_event.Close();
  engine.provider_guid[0] = 0;
  engine.vhdmount.Close();
  engine.MountVHD = nullptr;
  engine.UnmountVHD = nullptr;
  engine.GetSCSIAddress = nullptr;
  engine.restore_hook = nullptr;
  engine.attached = false;
  SetLogPathForTest(u"");
}

}  // namespace qvn
