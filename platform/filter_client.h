// The volume filter `QVN` on Linux: the host's filter daemon qvnfilterd
// (platform/filter/, doc/filter.md) serves each tracked volume's backing as a
// file "<host>/filter/mnt/<letter>"; the drive's ntfs-3g mount and its raw
// handles stand on that file, so every write passes the daemon, which keeps
// the volume's change map. This header is the layer's side: the four control
// codes a raw volume handle answers through the daemon (DeviceIoControl in
// volumes.h dispatches them here), the volume class's filter list, and the
// daemon's start, stop and status for qvnhost and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace platform {

// Control codes of the filter (device type 0x0122, METHOD_IN_DIRECT, FILE_ANY_ACCESS).
inline constexpr uint32_t IOCTL_GETBITMAP = 0x01220001;
inline constexpr uint32_t IOCTL_GETGRANULARITY = 0x01220005;
inline constexpr uint32_t IOCTL_FINISH = 0x01220011;
inline constexpr uint32_t IOCTL_PROBE = 0x01220015;

[[nodiscard]] bool IsFilterControlCode(uint32_t code);

// Sends |code| for drive |letter| to the filter daemon. *out's size on entry
// is the caller's output buffer size; on return it holds the bytes returned.
// Returns ERROR_SUCCESS or the error the control code fails with:
// - ERROR_INVALID_FUNCTION: no daemon answers, or it does not serve the volume
//   (a volume stack without the filter does not know the code);
// - ERROR_NOT_READY: IOCTL_PROBE and IOCTL_GETBITMAP while the volume's map is
//   not trusted (new, or its last service ended in a crash) until IOCTL_FINISH;
// - ERROR_INVALID_PARAMETER: IOCTL_GETBITMAP with an input other than 8 zero bytes;
// - ERROR_INSUFFICIENT_BUFFER: an output too small for the granularity or the
//   whole map (the map is then not cut).
[[nodiscard]] uint32_t FilterControl(char16_t letter, uint32_t code, std::span<const uint8_t> in,
                                     std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------
// The volume device class's filter list: value UpperFilters of the key
// kVolumeClassKey under HKEY_LOCAL_MACHINE.

inline constexpr std::u16string_view kVolumeClassKey =
    u"System\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline constexpr std::u16string_view kUpperFiltersValue = u"UpperFilters";
inline constexpr std::u16string_view kFilterName = u"QVN";

// The entries of a REG_MULTI_SZ value's bytes (an empty string ends the list).
[[nodiscard]] std::vector<std::u16string> ParseMultiString(std::span<const uint8_t> bytes);
// The bytes of a REG_MULTI_SZ value: each entry and its terminator, then one
// more terminator ((characters + entries + 1) * 2 bytes; an empty list is a
// single zero character).
[[nodiscard]] std::vector<uint8_t> StoreMultiString(const std::vector<std::u16string>& entries);

// True when some entry of UpperFilters is "QVN" (case-sensitive, the whole
// entry: "QVNX" names another driver).
[[nodiscard]] bool FilterEnabled();
// Adds "QVN" to the list (creating key and value as needed) unless an entry
// already is "QVN"; or removes every entry equal to "QVN". Returns the
// registry's error code.
[[nodiscard]] uint32_t SetFilterEnabled(bool enabled);

// ---------------------------------------------------------------------------
// The daemon and its files.

// "<host>/filter": mnt/ (the FUSE mount), control.sock, qvnfilterd.pid,
// qvnfilterd.log, maps/.
[[nodiscard]] std::string FilterFolder();
// The file the filter serves for drive |letter| ("<host>/filter/mnt/C").
[[nodiscard]] std::string FilterFilePath(char16_t letter);
// True when a filter daemon holds this host's pid file.
[[nodiscard]] bool FilterDaemonRunning();
// The pid of the running daemon; 0 when none.
[[nodiscard]] int FilterDaemonPid();
// True when the daemon serves drive |letter| now (its file is there).
[[nodiscard]] bool FilterServes(char16_t letter);
// Has the daemon look at the drive table now: volumes added since are
// served, a served volume whose partition changed length is served at its
// new length. False when no daemon answers.
bool RescanFilter();
// True when a daemon runs and serves at least one volume (the state of the
// driver service "QVN", services.h).
[[nodiscard]] bool FilterServesVolumes();

// Starts qvnfilterd for this host (found as a program of the host, then beside
// the running program under standins/) in the background and waits until its
// control socket answers; then mounts again the letters of attached disks
// whose mounts a stop took down (the daemon serves their disks again from the
// host's records). True at once when one runs. False with a one-line reason
// in *error (may be null).
bool StartFilterDaemon(std::string* error);
// Unmounts the ntfs-3g mounts of the drives that stand on the filter (the
// filtered drives and the letters of attached disks), then
// stops the daemon by SIGTERM and waits until it has written its maps and
// gone. True when none runs.
bool StopFilterDaemon(std::string* error);
// The daemon's account of its volumes, one line each; nullopt when none answers.
[[nodiscard]] std::optional<std::string> FilterStatus();

// The files the daemon serves for attached disk |disk|: the whole disk
// "<host>/filter/mnt/Disk<n>", or its partition "Disk<n>p1".
[[nodiscard]] std::string FilterDiskPath(uint32_t disk, bool partition);
// Asks the daemon to serve the VHD file |linux_path| (and its parents) as
// disk |disk|. ERROR_SUCCESS, ERROR_INVALID_FUNCTION when no daemon answers,
// or the daemon's error (ERROR_FILE_NOT_FOUND, ERROR_FILE_CORRUPT ...).
[[nodiscard]] uint32_t FilterAttachDisk(uint32_t disk, const std::string& linux_path);
// Asks the daemon to stop serving disk |disk|: ERROR_SUCCESS, ERROR_BUSY while
// a handle of it is open, ERROR_FILE_NOT_FOUND when it is not served (or no
// daemon runs, so nothing is).
[[nodiscard]] uint32_t FilterDetachDisk(uint32_t disk);

// Mounts drive |drive| (served by the filter) read-write with ntfs-3g at its
// folder, on its filter file (doc/filter.md). The drive entry's `mount` is
// then "filter". False with a one-line reason.
bool MountFilteredDrive(const DriveEntry& drive, std::string* error);

}  // namespace platform
