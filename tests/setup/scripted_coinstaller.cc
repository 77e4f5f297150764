// A co-installer "WdfCoInstaller01009.dll" that tests put in the setup tool's
// folder instead of the real one. Every call appends "NAME INF SECTION" to
// <host>/coinstaller.log and returns 0, unless the environment variable
// QVN_TEST_COINSTALLER (read at each call) says otherwise:
//   fail=NAME    NAME returns ERROR_INVALID_FUNCTION
//   block=NAME   NAME waits until <host>/coinstaller.release exists, appends
//                "NAME released" and returns 0
// Built a second time without WdfPostDeviceRemove (QVN_TEST_WITHOUT_POST_REMOVE).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/text.h"

namespace {

void Record(const std::string& line) {
  std::ofstream(platform::HostPath("coinstaller.log"), std::ios::app) << line << "\n";
}

uint32_t Call(const char* name, const char16_t* inf, const char16_t* section) {
  Record(std::string(name) + " " + platform::ToUtf8(inf) + " " + platform::ToUtf8(section));
  const char* script = std::getenv("QVN_TEST_COINSTALLER");
  const std::string s = script != nullptr ? script : "";
  if (s == std::string("fail=") + name) return 1;
  if (s == std::string("block=") + name) {
    while (!std::filesystem::exists(platform::HostPath("coinstaller.release"))) {
      platform::Sleep(10);
    }
    Record(std::string(name) + " released");
  }
  return 0;
}

}  // namespace

#define ENTRY(name)                                                                          \
  extern "C" __attribute__((visibility("default"))) uint32_t name(const char16_t* inf,       \
                                                                  const char16_t* section) { \
    return Call(#name, inf, section);                                                        \
  }

ENTRY(WdfPreDeviceInstall)
ENTRY(WdfPostDeviceInstall)
ENTRY(WdfPreDeviceRemove)
#ifndef QVN_TEST_WITHOUT_POST_REMOVE
ENTRY(WdfPostDeviceRemove)
#endif
