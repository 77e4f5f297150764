// Internal to the layer: the registry's per-process connection.
#pragma once

namespace platform {

// Closes the process's registry connection and forgets the hive ids cached
// with it, so the next call opens registry.db of the current host root.
// Called from ResetHostForTest; open RegKey objects of the old host must not
// be used afterwards.
void ResetRegistryForTest();

}  // namespace platform
