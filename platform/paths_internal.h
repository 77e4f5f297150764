// Internal to the layer: path translation for the calls that open or create
// what a path names, so that a path on a share stays beneath the share.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::internal {

// A Windows path translated to Linux (ToLinuxPath), with the folder it must
// stay beneath: for a path on a share (a UNC path, or a drive letter
// connected to one, DRIVE_REMOTE) the share's folder as its connection names
// it, "" for any other path. Beneath that folder no symbolic link is
// followed: translation refuses an existing component that is a link
// (ERROR_ACCESS_DENIED), and OpenTranslated and MakeFolderTranslated resolve
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a link put in
// place after the check is refused as well.
struct TranslatedPath {
  std::string linux_path;
  std::string beneath;
};
[[nodiscard]] std::optional<TranslatedPath> TranslatePath(std::u16string_view windows_path);

// The translation for creating |windows_path| as a new file (CREATE_NEW): as
// TranslatePath, except that the last component is not looked up by its own
// name (the exclusive create tells whether that exists). Whether the folder
// holds the name in another case is answered from the folder's kept list of
// names: listed once, and kept on NTFS while the folder's stamp (inode,
// change and modification times) shows no change but this process's own
// creates. Then the path names that existing entry and *variant is true.
[[nodiscard]] std::optional<TranslatedPath> TranslatePathForCreate(std::u16string_view windows_path,
                                                                   bool* variant);
// After this process created |linux_path| anew: its name joins the folder's
// kept list, whose stamp becomes the folder's new one.
void NoteCreated(const std::string& linux_path);

// open(2) of |path| with |flags| (and |mode| when creating), beneath
// path.beneath when set. -1 with errno set on failure; a link met, or a way
// out of the share, is EACCES.
[[nodiscard]] int OpenTranslated(const TranslatedPath& path, int flags, mode_t mode);
// mkdir(2) of |path| with |mode|, its parent reached beneath path.beneath
// when set (mkdir never follows a link in the last component). 0, or -1 with
// errno set as for OpenTranslated.
[[nodiscard]] int MakeFolderTranslated(const TranslatedPath& path, mode_t mode);

}  // namespace platform::internal
