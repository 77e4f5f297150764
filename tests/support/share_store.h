// A store on a share for the client's tests: "\\FILER\Store" (no account)
// over a folder of the host that holds recovery point |point| of computer
// QVNHOST with |images|, Destination set to it, and the stand-in programs
// installed (the commands delete their mappings with "net use"). Header only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/settings_key.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "tests/support/temp_host.h"

namespace qvn::test {

// The share's folder.
inline std::string MakeShareStore(const TempHost& host, const std::string& point,
                                  const std::vector<std::string>& images) {
  host.InstallPrograms();
  const std::string share = host.root() + "/shares/store";
  const std::string folder = share + "/QVNImageBackup/RecoveryPoint/QVNHOST/" + point;
  std::filesystem::create_directories(folder);
  for (const std::string& image : images) WriteFileBytes(folder + "/" + image, "image");
  EXPECT_TRUE(platform::AddShare(u"\\\\FILER\\Store", share, u"", u""));
  platform::RegKey key;
  EXPECT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
  EXPECT_EQ(WriteSettingsText(key, kDestinationValue, kDestinationType, u"\\\\FILER\\Store"),
            platform::ERROR_SUCCESS);
  return share;
}

}  // namespace qvn::test
