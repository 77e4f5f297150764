// The recovery CD build: a Windows PE image made with the Windows AIK's tools,
// with the recovery client and its start script put in, written as
// "QVNPE_x86.iso" into the store's Catalog folder (doc/recovery-cd.md).
// MakeISO is exported (ordinal 18); the desktop client calls it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
// 0 the ISO file exists at the end; -1 no destination (or no host program
// folder); -2 no Windows AIK; -3 the tools ran but no ISO was produced.
int32_t MakeISO();
}

namespace qvn {

[[nodiscard]] int32_t MakeISOImpl();

// Deletes every file of |folder| and, recursively, every subfolder, then the
// folder itself. A file that cannot be deleted stays (and so does its
// folder). A link is deleted itself, never followed. Returns 1.
int DeleteFolderTree(std::u16string_view folder);

// The Windows AIK's "Tools" folder: "<system drive>\Program Files\Windows
// AIK\Tools" when it exists, else the one the kit registered; empty when
// there is none.
[[nodiscard]] std::u16string FindAikTools();

}  // namespace qvn
