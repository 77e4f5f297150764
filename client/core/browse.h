// Recovery point browsing: what every command that picks a recovery point,
// an image or an output folder shares (doc/client.md, "Browsing"). A command
// fills a BrowseContext, lets OpenRecoveryPointRoot find the folder to
// pre-select (connecting a store on a share to a free drive letter first),
// and runs the shell's folder browser with BrowseCallbackProc, which places
// the window at the cursor, pre-selects, titles it and enables OK only for a
// choice the command can use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/core/client_seams.h"
#include "platform/shell.h"

namespace qvn {

// Which command browses.
inline constexpr uint32_t BROWSE_MOUNT = 0;
inline constexpr uint32_t BROWSE_RESTORE = 1;
inline constexpr uint32_t BROWSE_RESELECT = 2;
inline constexpr uint32_t BROWSE_SYSTEM_RECOVERY = 3;
inline constexpr uint32_t BROWSE_SELECT_PATH = 4;

inline constexpr size_t kBrowsePathUnits = 512;
inline constexpr std::u16string_view kRecoveryPointInstruction = u"Please select Recovery Point:";
inline constexpr std::u16string_view kVhdPathInstruction =
    u"Please select Path for generated VHD files:";
inline constexpr std::u16string_view kRecoveryPointRootTail = u"\\QVNImageBackup\\RecoveryPoint\\";

// One browse's record, zeroed before use (value-initialised).
struct BrowseContext {
  // 1 when OpenRecoveryPointRoot connected the store's share to a drive
  // letter, the first character of Path; else 0.
  uint32_t Mapped = 0;
  uint32_t Kind = BROWSE_MOUNT;
  Point Cursor;  // screen position taken just before the browse
  // The folder to pre-select, terminated inside the buffer; empty for
  // BROWSE_SELECT_PATH and when nothing is configured.
  std::array<char16_t, kBrowsePathUnits> Path{};
};

// Fills context->Path with the computer's recovery point root below the
// configured store ("D:\QVNImageBackup\RecoveryPoint\HOST\"), first
// connecting a store on a share to the first free letter from Z: down to C:
// (context->Mapped 1, Path then on that letter; the connection's result is
// not examined). Path stays empty without a settings key or Destination, and
// keeps the share form when no letter is free. Every text is cut to fit.
void OpenRecoveryPointRoot(BrowseContext* context);

// Appends "\QVNImageBackup\RecoveryPoint\" and, when the computer's name can
// be had (under 64 characters), the name and a backslash to the terminated
// store root in |path|; each piece cut so that |path| stays terminated.
void AppendRecoveryPointTail(std::span<char16_t> path);

// The browse callback: on BFFM_INITIALIZED it places the window with its
// bottom-right corner (BROWSE_RESELECT: bottom-left) at the cursor; for
// BROWSE_SELECT_PATH it sets the caption "Select Path" and enables OK, for
// the others it pre-selects and expands Path, disables OK and sets the
// kind's caption. On BFFM_SELCHANGED it enables OK for a usable choice
// (AcceptsBrowseChoice). Always 0.
int BrowseCallbackProc(platform::BrowseWindow& window, uint32_t message,
                       const platform::ItemIdList* item, const BrowseContext& context);

// Whether a browse of |kind| lets OK choose |path|: BROWSE_MOUNT a path
// longer than 4 characters ending in ".qvn" or ".vhd"; the restore kinds a
// name after the last backslash that begins with "Custom - " or "Backup "
// (any case); BROWSE_SELECT_PATH anything.
[[nodiscard]] bool AcceptsBrowseChoice(uint32_t kind, std::u16string_view path);

// The caption of a browse of |kind|.
[[nodiscard]] std::u16string_view BrowseCaption(uint32_t kind);

// The root of every browse: My Computer, parsed in the shell's desktop
// folder. False when the desktop folder cannot be had (the command then ends).
[[nodiscard]] bool GetBrowseRoot(platform::ItemIdList* root);

// Runs the folder browser owned by |owner| from |root| with |context|'s
// callback, the instruction and the flags; true when something was chosen,
// with its path in |path| (cut to fit; empty for an item without a path).
bool RunBrowse(platform::HWND owner, const platform::ItemIdList& root, const BrowseContext& context,
               std::u16string_view instruction, uint32_t flags,
               std::span<char16_t, kBrowsePathUnits> path);
// The same with a callback of the caller's (one that ends in
// BrowseCallbackProc).
bool RunBrowse(platform::HWND owner, const platform::ItemIdList& root,
               platform::BrowseCallback callback, std::u16string_view instruction, uint32_t flags,
               std::span<char16_t, kBrowsePathUnits> path);

// "net use X: /delete" for a mapping |context| made, through the client's
// launcher; nothing when it made none.
void DeleteBrowseMapping(const BrowseContext& context);

}  // namespace qvn
