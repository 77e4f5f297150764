/*
 * Ties one mapped object file to the lifetime of a move-only object. Attach has the object store
 * open the file and keeps the resulting mapping and descriptor; Detach, which the destructor and
 * move assignment also run, hands both back for closing.
 */
#include "platform/shared_section.h"

#include <cstring>
#include <utility>

#include "platform/error.h"
#include "platform/object_store.h"
#include "platform/text.h"

namespace platform {

SharedSection::~SharedSection() { Detach(); }

// The source is left null with descriptor -1, so its destructor closes nothing.
SharedSection::SharedSection(SharedSection&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      users_fd_(std::exchange(other.users_fd_, -1)),
      fresh_(std::exchange(other.fresh_, false)) {}

SharedSection& SharedSection::operator=(SharedSection&& other) noexcept {
  // Without this test, self-assignment would detach the section it should keep.
  if (this != &other) {
    Detach();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    users_fd_ = std::exchange(other.users_fd_, -1);
    fresh_ = std::exchange(other.fresh_, false);
  }
  return *this;
}

SharedSection SharedSection::Attach(std::string_view name, std::span<const std::byte> initial) {
  SharedSection section;
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return section;
  }
  internal::ObjectFile file;
  auto init = [&](void* base) {
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!initial.empty()) std::memcpy(base, initial.data(), initial.size());
  };
  if (!internal::OpenObjectFile(internal::ObjectFileName("section", FromUtf8(name)), true,
                                initial.size(), init, &file)) {
    return section;
  }
  section.data_ = file.base;
  section.size_ = file.size;
  section.users_fd_ = file.fd;
  section.fresh_ = file.fresh;
  // ERROR_ALREADY_EXISTS accompanies a valid section here, so callers must test valid() for
  // failure.
  SetLastError(file.fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return section;
}

void SharedSection::Detach() {
  if (data_ == nullptr && users_fd_ < 0) return;
  internal::ObjectFile file;
  file.fd = users_fd_;
  file.base = data_;
  file.size = size_;
  internal::CloseObjectFile(&file);
  // Resetting makes a repeated Detach return early; pointers taken from data() earlier must no
  // longer be used.
  data_ = nullptr;
  size_ = 0;
  users_fd_ = -1;
  fresh_ = false;
}

}  // namespace platform
