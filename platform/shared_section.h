// A data section shared by every process of the host that attaches it, as a
// Windows DLL's shared section is (doc/objects.md).
//
// The section is a root-only (0600) file under the host's "objects" folder,
// mapped shared. Every attached process holds a shared lock on a companion
// file; the first process to attach when nobody holds it (all had gone, or
// crashed) starts the section again from its initial bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection();
  SharedSection(SharedSection&& other) noexcept;
  SharedSection& operator=(SharedSection&& other) noexcept;
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // Maps section |name| of |initial|.size() bytes; copies |initial| into it
  // when this process is the first to attach. Invalid with the last error set
  // on failure.
  [[nodiscard]] static SharedSection Attach(std::string_view name,
                                            std::span<const std::byte> initial);

  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  [[nodiscard]] void* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  // True when this attach started the section from its initial bytes.
  [[nodiscard]] bool fresh() const { return fresh_; }
  void Detach();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  int users_fd_ = -1;
  bool fresh_ = false;
};

}  // namespace platform
