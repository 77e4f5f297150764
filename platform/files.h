// Files and folders with Windows semantics.
//
// Paths are Windows form (paths.h). Failures return false (or an invalid
// handle) and set the last error (error.h). Semantics Linux lacks are made to
// hold (doc/files.md):
// - share modes are enforced across processes with open-file-description
//   locks on reserved bytes beyond any file end; they vanish with the
//   descriptor, so nothing is stale after a crash;
// - FILE_FLAG_NO_BUFFERING requires 512-byte alignment of offset, length and
//   buffer address (ERROR_INVALID_PARAMETER otherwise) on every file system;
//   O_DIRECT is used where the file system takes it;
// - attributes (read-only, hidden, system, archive, normal, compressed) are
//   kept in ntfs-3g's system.ntfs_attrib_be on NTFS mounts and in the
//   extended attribute user.qvn.attrib elsewhere;
// - a rename never replaces unless asked (renameat2 RENAME_NOREPLACE, or link
//   and unlink where the file system refuses the flag);
// - a folder that is some process's current directory, or holds an open
//   file, is not removed (ERROR_SHARING_VIOLATION);
// - every descriptor is close-on-exec.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Access rights.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;

// Share modes.
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Dispositions.
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;

// Attributes.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Flags.
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Move methods.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// MoveFileEx flags.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

inline constexpr uint32_t kSectorSize = 512;

// An open file, folder or (later) volume. Move-only; closes on destruction.
class File {
 public:
  // Out of line (in files.cc): the destructor of the incomplete State must not be
  // instantiated here.
  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // Closes now; false (ERROR_INVALID_HANDLE) when not open.
  bool Close();

  // Layer-internal state (descriptor, flags, path); opaque to product code.
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit File(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Opens or creates |path|. Returns an invalid File with the last error set on
// failure: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS
// (CREATE_NEW), ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED ... After
// CREATE_ALWAYS or OPEN_ALWAYS on an existing file the last error is
// ERROR_ALREADY_EXISTS, else 0. A folder opens only with
// FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens a file
// without following a link at its last component. New files get
// |flags_and_attributes|' attribute bits and mode 0600, owned by the thread's
// (impersonated) identity (doc/files.md).
[[nodiscard]] File CreateFile(std::u16string_view path, uint32_t access, uint32_t share_mode,
                              uint32_t disposition, uint32_t flags_and_attributes);

// Reads up to buffer.size() bytes at the file position; *bytes_read is 0 at
// the end of the file (success). Unbuffered handles require alignment. On a
// device handle (a volume or a shadow copy) whose backing ends before the
// volume does, reading the missing bytes fails with ERROR_READ_FAULT
// (*bytes_read the bytes read before them).
bool ReadFile(File& file, std::span<uint8_t> buffer, uint32_t* bytes_read);
// Writes data at the file position (at the end for FILE_APPEND_DATA handles).
bool WriteFile(File& file, std::span<const uint8_t> data, uint32_t* bytes_written);
// One transfer of several buffers at the file position, one after the
// other (a VHD block's sector bitmap and its data): the pieces are written
// (read) as one request, with the rules of WriteFile (ReadFile) for each of
// them, the alignment of unbuffered handles included. *bytes_written
// (*bytes_read) counts the bytes of all pieces; after a failure, those done
// before it, so a caller tells which piece failed. The fault hook counts each
// piece as one WriteFile (ReadFile) call. A read ends early only at the end
// of the file.
bool WriteFileGather(File& file, std::span<const std::span<const uint8_t>> pieces,
                     uint32_t* bytes_written);
bool ReadFileScatter(File& file, std::span<const std::span<uint8_t>> pieces, uint32_t* bytes_read);
// Moves the file position; |new_position| may be null.
bool SetFilePointerEx(File& file, int64_t distance, int64_t* new_position, uint32_t method);
// Cuts or extends the file at its position.
bool SetEndOfFile(File& file);
bool GetFileSizeEx(File& file, int64_t* size);
// The file's last write time (FILETIME, 100 ns since 1601); false with the
// last error set when it cannot be had.
bool GetFileTime(File& file, uint64_t* last_write_time);
bool FlushFileBuffers(File& file);
// Flushes folder |path|'s entries to its disk (the names made, renamed or
// deleted in it): what a rename needs to last once it is done. The fault
// hook sees kFlushFile with the folder's path.
bool FlushFolder(std::u16string_view path);

// Marks file |path| as in use by this process for as long as the returned
// handle lives, without taking part in sharing: others still open, rename and
// delete it, but IsFileInUse tells them it is held. The mark stays with the
// file through renames and vanishes with the handle, so a process that dies
// leaves nothing stale. The handle has no data access.
[[nodiscard]] File HoldFile(std::u16string_view path);
// True when some handle of any process (the caller's own included) has file
// |path| open for data, or holds it (HoldFile), or when that cannot be told;
// false when |path| does not exist, is a symbolic link, or nothing has it.
[[nodiscard]] bool IsFileInUse(std::u16string_view path);

bool DeleteFile(std::u16string_view path);
// Opens folder |path| for DeleteFileInFolder without following a link at
// its last component: a symbolic link, or anything but a folder, fails with
// ERROR_DIRECTORY.
[[nodiscard]] File OpenFolderNoFollow(std::u16string_view path);
// Deletes |name| (one name, no separator) in the folder opened by
// OpenFolderNoFollow, relative to that folder: a link goes itself and nothing
// it points at is touched. The rules of DeleteFile hold otherwise.
bool DeleteFileInFolder(const File& folder, std::u16string_view name);
// Renames without replacing an existing target (ERROR_ALREADY_EXISTS).
bool MoveFile(std::u16string_view from, std::u16string_view to);
bool MoveFileEx(std::u16string_view from, std::u16string_view to, uint32_t flags);
bool CopyFile(std::u16string_view from, std::u16string_view to, bool fail_if_exists);

// Makes a folder, mode 0700, owned as CreateFile's files are.
bool CreateDirectory(std::u16string_view path);
bool RemoveDirectory(std::u16string_view path);

[[nodiscard]] uint32_t GetFileAttributes(std::u16string_view path);
bool SetFileAttributes(std::u16string_view path, uint32_t attributes);

struct FindData {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;     // FILETIME
  uint64_t last_access_time = 0;  // FILETIME
  uint64_t last_write_time = 0;   // FILETIME
  uint64_t size = 0;
  std::u16string name;  // file name without folder
};

// A running folder search. Move-only.
class FindHandle {
 public:
  // Out of line (in files.cc): the destructor of the incomplete State must not be
  // instantiated here.
  FindHandle();
  ~FindHandle();
  FindHandle(FindHandle&& other) noexcept;
  FindHandle& operator=(FindHandle&& other) noexcept;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit FindHandle(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Starts a search for "folder\pattern" (Windows wildcards, any case). "." and
// ".." are listed first for every folder but a drive root, as on NTFS. Invalid
// handle and ERROR_FILE_NOT_FOUND when nothing matches.
[[nodiscard]] FindHandle FindFirstFile(std::u16string_view pattern, FindData* data);
// Next match; false with ERROR_NO_MORE_FILES at the end.
bool FindNextFile(FindHandle& handle, FindData* data);

// True when both handles have the same file open (its device and inode), so
// a file opened again by name can be told to be the one read before.
[[nodiscard]] bool SameFile(const File& a, const File& b);
// Makes a file this process created readable and writable by its owner only.
bool RestrictToOwner(File& file);
// True when |path| is a folder itself (not a link to one) that only its
// owner, root or this process's user, can write to.
[[nodiscard]] bool IsOwnerOnlyWritableFolder(std::u16string_view path);
// True when only an administrator can have written the open file |file|: a
// file owned by root that no other account may write, or any file of a
// FUSE file system that root mounted without allow_other (the layer's
// ntfs-3g mounts of NTFS volumes: they admit root's processes only, though
// ntfs-3g shows every file 0777; doc/volumes.md). False for a file of
// another owner, one that others may write, or a handle that is no file.
[[nodiscard]] bool IsAdministratorFile(const File& file);

// The Linux descriptor behind a File, for other parts of the layer only.
[[nodiscard]] int FileDescriptor(const File& file);

}  // namespace platform
