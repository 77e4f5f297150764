// Internal to the layer: share connections seen by path translation.
#pragma once

#include <string>
#include <string_view>

namespace platform::internal {

// Resolves the full UNC path "\\server\share[\rest]" through the host's
// connections: *folder receives the share's Linux folder, *rest what follows
// "\\server\share". False with ERROR_BAD_NETPATH when no connection to that
// share exists (or the share is gone from the table).
bool ResolveConnectedShare(std::u16string_view unc, std::string* folder, std::u16string* rest);

}  // namespace platform::internal
