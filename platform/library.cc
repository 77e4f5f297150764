/*
 * Maps a Windows-form library name to a Linux file, opens it with dlopen and passes the handle to
 * a move-only owner that closes it. Failures yield an invalid Library or a null address and record
 * the last error, so callers test the result first.
 */
#include "platform/library.h"

#include <dirent.h>
#include <dlfcn.h>

#include <string>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr uint32_t kModNotFound = 126;
constexpr uint32_t kProcNotFound = 127;

// Returns the first entry in directory order that matches, or an empty string when the folder has
// no Linux form, cannot be opened or holds no match.
std::string FindInFolder(std::u16string_view folder, std::u16string_view name) {
  auto linux_folder = ToLinuxPath(folder);
  if (!linux_folder) return {};
  DIR* dir = ::opendir(linux_folder->c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    if (EqualsIgnoreCase(FromUtf8(e->d_name), name)) {
      found = *linux_folder + "/" + e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Library::~Library() { Close(); }
Library::Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
Library& Library::operator=(Library&& other) noexcept {
  // Without this test a self-move would close the handle and then keep null.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}
void Library::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

Library LoadLibrary(std::u16string_view name) {
  std::string path;
  if (name.find(u'\\') != std::u16string_view::npos || name.find(u':') != std::u16string_view::npos) {
    if (auto p = ToLinuxPath(name)) path = *p;
  } else {
    path = FindInFolder(GetProgramFolder(), name);
    if (path.empty()) path = FindInFolder(GetSystemDirectory(), name);
  }
  if (path.empty()) {
    Fail(kModNotFound);
    return Library();
  }
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps this
  // library's symbols from resolving those of libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    Fail(kModNotFound);
    return Library();
  }
  return Library(handle);
}

void* GetProcAddress(const Library& library, const char* symbol) {
  if (!library.valid()) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* address = ::dlsym(library.handle(), symbol);
  if (address == nullptr) Fail(kProcNotFound);
  return address;
}

}  // namespace platform
