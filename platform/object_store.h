// Internal to the layer: the files behind named objects and shared sections
// (doc/objects.md).
//
// Every object is one file "<kind>-<escaped name>" in the host's "objects"
// folder (0700), mapped shared, with a companion "<file>.gate". Each handle
// holds its own open file description of the object file with a shared flock;
// an opener serialises on an exclusive flock of the gate and then probes the
// object file with a non-blocking exclusive flock: when that succeeds nobody
// holds the object (all closed it, or died), and the opener starts it again
// from its initial bytes before turning its lock into a shared one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::internal {

// The file name of an object: |kind| ("object", "section"), '-', then every
// UTF-16 unit outside [A-Za-z0-9_-] as "%XXXX" (four hex digits), case kept.
// A name that would escape to more than 200 characters keeps its first ones
// and ends in '~' and a 64-bit hash of the whole name.
[[nodiscard]] std::string ObjectFileName(std::string_view kind, std::u16string_view name);

// One open of an object file.
struct ObjectFile {
  int fd = -1;           // holds LOCK_SH until closed
  void* base = nullptr;  // |size| bytes mapped shared
  size_t size = 0;
  bool fresh = false;  // this open (re)initialised the bytes
};

// Opens |file_name| in the objects folder and maps |size| bytes of it. When
// nobody holds the object it is (re)started: with |create| the file is set to
// |size| zero bytes and |init| fills the mapping before anyone else can see
// it; without |create| the open fails with ERROR_FILE_NOT_FOUND, as it does
// when the file is missing. False with the last error set on failure.
bool OpenObjectFile(const std::string& file_name, bool create, size_t size,
                    const std::function<void(void* base)>& init, ObjectFile* out);

// Unmaps and closes (dropping the lock).
void CloseObjectFile(ObjectFile* file);

// The identity of the file behind |fd| (device and inode), to tell whether
// two opens name the same object.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};
[[nodiscard]] FileIdentity IdentityOf(int fd);

}  // namespace platform::internal
