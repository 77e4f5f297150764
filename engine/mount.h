// Mount and unmount: a recovery point's image attached as a disk through a
// temporary differencing disk (which takes every write and is deleted at
// unmount), found among the physical drives by its SCSI address, given a free
// drive letter and a label naming the recovery point, and recorded in
// MountTable (doc/mount.md). The VHD mount library's entry points are those
// the load routine bound (Engine(), shared_state.h). The exports Mount and
// Unmount are declared in engine/exports.h.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvn {

// The detach rule and every wait of the mount code: 3 seconds.
inline constexpr uint32_t kMountWaitMs = 3000;
// UnmountVHD's busy answer.
inline constexpr int kVhdBusy = 2404;
// The temporary file path buffer of CreateMountFile, terminator included.
inline constexpr size_t kMountFileUnits = 512;

// Attaches the temporary differencing disk |temp| of image |image| and gives
// its volume a drive letter and label. Returns the letter's index 2..25, 0
// (attached without a letter, or volume found but given none), -1, or -3
// when the VHD mount library is not bound. With |check| the disk is detached
// and the temporary file deleted before it returns (0 when the library is
// not bound), and no MountTable entry is made. Every failure detaches the
// disk and deletes |temp| (a disk that cannot be detached stays, for
// "Unmount all"). Callers hold $$QVNMOUNTSINGLE$$.
int MountVHDFile(const char16_t* image, const char16_t* temp, int check);

// |buffer| (512 characters) holds an image path whose chain is open in the
// chain table (entry 0 the image); creates the temporary differencing disk
// "KLAVMOUNT%02u.vhd" (first free number) in the temporary folder, owner-only,
// and leaves its path in |buffer|. Entry 0's footer and header area are
// turned into the child's and left in disk byte order. 0 or -1 (logged; no
// file left behind).
int CreateMountFile(char16_t* buffer);

// Rewrites the absolute parent paths of chain entries 0..n-1 whose store
// prefix (root and "\QVNImageBackup") is not the one |path| is under, so they
// follow the store to where it is now. Each file is written through a handle
// checked to be the file the chain table read, and only its first locator
// and header checksum change. 0 or -1 (logged).
int ChangeFullPath(const char16_t* path, int n);

// Finds the attached image's volume (one extent at 0x200000 on the disk with
// |address|) and gives it |root|. 1 letter assigned and labelled, 0 found but
// no letter (or |release|: letter and label taken away), -1 labelling
// failed, -2 no such volume yet.
int MountVHDVolume(const char16_t* root, const char16_t* address, const char16_t* image,
                   int release);

// Labels |root| "<letter>: <recovery point folder>" (short form "<letter> ---").
// 1 or -1.
int SetVHDLabel(const char16_t* image, const char16_t* root);

// On Windows 6.x servers: brings the disk with |address| online and writable
// with diskpart. 0 done or not needed, -1.
int OnlineVHDDisk(const char16_t* address);

// 1 when "\\.\PHYSICALDRIVE<n>" has |address| (compared without regard to
// case), else 0.
int MatchSCSIAddress(const char16_t* address, int n);

}  // namespace qvn
