// Installing the stand-in Windows AIK kit (doc/aik.md): its programs,
// built into <build>/bin/aik as PETools/copype.cmd, x86/imagex and
// x86/oscdimg, are linked into a Windows-form Tools folder of the host, as
// the kit's installer would place them. Used by `qvnhost aik install` and by
// tests; not by product code.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Where the kit installs itself on a machine whose system drive is C:.
inline constexpr std::u16string_view kDefaultAikToolsFolder =
    u"C:\\Program Files\\Windows AIK\\Tools";

// Creates |tools_folder| (Windows form) with PETools\ and x86\ and links the
// three programs of |kit_folder| (a Linux folder holding PETools/ and x86/)
// there, replacing links or files of those names. False with a one-line
// reason in *error (when not null) when a program is missing, the folder does
// not translate or cannot be made.
bool InstallAikKit(std::u16string_view tools_folder, const std::string& kit_folder,
                   std::string* error);

}  // namespace platform
