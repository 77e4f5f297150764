#include "platform/object_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/error.h"
#include "platform/accounts.h"
#include "platform/host.h"

namespace platform::internal {
namespace {

constexpr size_t kMaxEscaped = 200;
constexpr size_t kKeptWhenHashed = 160;

bool PlainUnit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'-';
}

uint64_t Fnv1a64(std::u16string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char16_t c : name) {
    h ^= static_cast<uint8_t>(c & 0xFF);
    h *= 0x100000001b3ULL;
    h ^= static_cast<uint8_t>(c >> 8);
    h *= 0x100000001b3ULL;
  }
  return h;
}

void AppendHex(std::string* out, uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(value >> (4 * i)) & 0xF]);
}

int FlockRetry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The objects folder, made on first use. Not cached: a test may switch hosts.
bool ObjectsFolder(std::string* folder) {
  *folder = HostPath("objects");
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    return FailErrno(errno == ENOENT ? ENOTDIR : errno);  // no host root: path not found
  }
  return true;
}

// Closes a descriptor without touching errno or the last error.
void CloseQuietly(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

std::string ObjectFileName(std::string_view kind, std::u16string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (char16_t c : name) {
    if (PlainUnit(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      AppendHex(&escaped, c, 4);
    }
  }
  if (escaped.size() > kMaxEscaped) {
    escaped.resize(kKeptWhenHashed);
    escaped.push_back('~');
    AppendHex(&escaped, Fnv1a64(name), 16);
  }
  std::string file(kind);
  file.push_back('-');
  file += escaped;
  return file;
}

bool OpenObjectFile(const std::string& file_name, bool create, size_t size,
                    const std::function<void(void* base)>& init, ObjectFile* out) {
  // The objects folder is root-only: opened under the process's own identity
  // also on a thread that impersonates a backup account.
  ScopedSelf self;
  *out = ObjectFile();
  if (size == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::string folder;
  if (!ObjectsFolder(&folder)) return false;
  const std::string path = folder + "/" + file_name;

  const int fd =
      ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return FailErrno();

  // The gate keeps openers apart while one of them decides whether the object
  // is fresh and, if so, starts it again: a flock cannot be turned from
  // exclusive to shared atomically.
  const std::string gate_path = path + ".gate";
  const int gate = ::open(gate_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (gate < 0) {
    const int e = errno;
    CloseQuietly(fd);
    return FailErrno(e);
  }
  auto fail = [&](uint32_t error) {
    CloseQuietly(gate);
    CloseQuietly(fd);
    return Fail(error);
  };
  if (FlockRetry(gate, LOCK_EX) != 0) return fail(ErrorFromErrno(errno));

  bool fresh = false;
  if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds the object: whatever the file holds is left from processes
    // that are gone.
    if (!create) return fail(ERROR_FILE_NOT_FOUND);
    fresh = true;
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::fchmod(fd, 0600) != 0) {
      return fail(ErrorFromErrno(errno));
    }
  } else if (errno != EWOULDBLOCK) {
    return fail(ErrorFromErrno(errno));
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrorFromErrno(errno));
  if (static_cast<uint64_t>(st.st_size) < size) return fail(ERROR_INVALID_HANDLE);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail(ErrorFromErrno(errno));
  if (fresh && init) init(base);

  // Shared from here on; nobody else holds it exclusively while we hold the
  // gate, so this does not wait.
  if (FlockRetry(fd, LOCK_SH | LOCK_NB) != 0) {
    const uint32_t error = ErrorFromErrno(errno);
    ::munmap(base, size);
    return fail(error);
  }
  CloseQuietly(gate);
  out->fd = fd;
  out->base = base;
  out->size = size;
  out->fresh = fresh;
  return true;
}

void CloseObjectFile(ObjectFile* file) {
  if (file->base != nullptr) ::munmap(file->base, file->size);
  CloseQuietly(file->fd);
  *file = ObjectFile();
}

FileIdentity IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return FileIdentity{static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace platform::internal
