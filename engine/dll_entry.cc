// The shared library's load routine: runs the engine's process attach when
// libQVNDll.so is loaded into a process.
#include "engine/shared_state.h"

namespace {
__attribute__((constructor)) void OnLoad() { qvn::DllMain(); }
}  // namespace
