// Layer-internal view of files.h: what a File holds and the sharing and
// attribute mechanisms, for the other parts of the layer that make File
// objects (volumes) or work on files (profile). Not for product code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/read_ahead.h"

namespace platform {

struct File::State {
  State() = default;
  // Closes the descriptors (deleting the file first for FILE_FLAG_DELETE_ON_CLOSE).
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  int fd = -1;
  // A second descriptor that holds the share locks when |fd| cannot (a
  // write-only open: read locks need a readable descriptor); -1 when unused.
  int lock_fd = -1;
  uint32_t access = 0;      // as asked, generic rights included
  uint32_t share_mode = 0;  // FILE_SHARE_*
  uint32_t flags = 0;       // flags_and_attributes as passed
  std::string linux_path;
  std::u16string windows_path;  // full Windows form
  int64_t position = 0;         // the handle's file pointer
  // Where position 0 lies in |fd| and how long the file looks through this
  // handle (-1: the descriptor's own size): a partition inside a disk image.
  int64_t base = 0;
  int64_t length = -1;
  bool directory = false;
  bool direct = false;  // O_DIRECT is on (dropped if the file system refuses an I/O)
  // Attributes to store when the handle closes (the system bit of a file
  // still empty on an ntfs-3g mount, which would read it as a FIFO).
  std::optional<uint32_t> deferred_attributes;
  // Anything the opener wants kept alive as long as the handle (a volume lock ...).
  std::shared_ptr<void> attachment;
  // Set by openers of devices whose bytes never change while open (a shadow
  // copy's volume); ends before the descriptor closes.
  std::unique_ptr<internal::ReadAhead> read_ahead;
};

// Opens a device name ("\\.\X:", shadow-copy devices) for CreateFile;
// defined in volumes.cc, where other device names (shadow copies) join.
[[nodiscard]] File OpenDevice(std::u16string_view path, uint32_t access, uint32_t share_mode,
                              uint32_t disposition, uint32_t flags_and_attributes);

namespace internal {

// True while some raw handle of drive |letter| keeps its files from opening:
// from its FSCTL_LOCK_VOLUME (or a dismount or extension that took the
// drive's mount down) until it closes (volumes.cc).
[[nodiscard]] bool DriveFilesLocked(char16_t letter);

// Takes the share locks of an opener with |access| and |share_mode| on the
// open description |fd| (|linux_path| is the file it names, used to reach a
// writable description for the gate and a readable one for the locks when
// |fd| lacks that mode; *lock_fd receives such an extra descriptor, or -1).
// False with ERROR_SHARING_VIOLATION when an earlier opener's rights or
// denials conflict; no lock is then left behind.
bool AcquireShareLocks(int fd, const std::string& linux_path, uint32_t access, uint32_t share_mode,
                       int* lock_fd);

// True when some open handle of the file at |linux_path| denies deletion
// (opened without FILE_SHARE_DELETE); false when none does or it cannot be told.
bool DeleteDenied(const std::string& linux_path);

// The attributes of the object at |linux_path| as GetFileAttributes reports
// them (the caller has told by stat whether it |is_directory|).
uint32_t AttributesOf(const std::string& linux_path, bool is_directory);
// Stores |attributes| (the kept bits; NORMAL means none) on the object.
bool StoreAttributes(const std::string& linux_path, uint32_t attributes);

// Test switch: behave as if the file system refused RENAME_NOREPLACE, so the
// link-and-unlink fallback runs.
void SetRenameNoReplaceRefusedForTest(bool refused);

}  // namespace internal
}  // namespace platform
