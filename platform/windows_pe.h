// Windows PE as a host profile: what the computer sees once it has started
// from the recovery CD (doc/host.md, "Windows PE"). The same volumes under
// other letters, the PE's own system drive X: (its Windows\System32 holding
// the CD's programs and the stand-ins), a CD-ROM drive, no share
// connections, no volume filter, and a registry of its own (so no settings
// key). Leaving the profile is Windows starting again: the installed letters,
// facts, folders and registry come back, and the filter serves its volumes
// again with their change maps untrusted (the PE wrote without it).
#pragma once

#include <map>
#include <string>

namespace platform {

inline constexpr char16_t kPeSystemDrive = u'X';

struct WindowsPeOptions {
  // Installed letter to PE letter, for the volumes named; the others take
  // the free letters from D: up in their installed order (never X: or Z:,
  // the share letter of the recovery client).
  std::map<char16_t, char16_t> letters;
  // The CD-ROM drive's letter; 0: the first free one after the volumes'.
  char16_t cd_letter = 0;
  // The recovery CD (a Linux path of an ISO image) the computer starts
  // from: its files are the CD-ROM drive's (xorriso extracts them), and
  // X:\Windows\System32 is what its sources\boot.wim holds there
  // (wimlib-imagex), as Windows PE unpacks it. "": an empty CD drive and the
  // recovery client and its start script from the installed program folder.
  std::string cd_image;
};

// True while the host is in the Windows PE profile.
[[nodiscard]] bool InWindowsPe();

// Switches the host to Windows PE. Refused (false, one line in *error, the
// host unchanged) in the profile already, while a disk of the VHD attach
// library is attached, when a letter cannot be given or the CD cannot be
// read. Share connections are cancelled and the filter daemon is stopped
// (its drives mounted again plainly, their change maps marked untrusted).
bool EnterWindowsPe(const WindowsPeOptions& options, std::string* error);

// Back to the installed profile: every volume at its installed letter, with
// what the PE left on it; X:, the CD and the PE's connections gone; the
// filter daemon started again and its drives mounted on it when the
// installed host had some.
bool LeaveWindowsPe(std::string* error);

// The PE's folder in the host ("<root>/pe": X/, cd/, registry.db).
[[nodiscard]] std::string WindowsPeFolder();

}  // namespace platform
