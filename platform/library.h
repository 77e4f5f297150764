// Run-time loading of a library by its Windows-form path or bare name, as
// LoadLibrary does: a path is translated (paths.h); a bare name is looked for
// in the program folder, then the system folder, matching without regard to
// case. The library stays loaded until the Library is closed.
#pragma once

#include <memory>
#include <string_view>

namespace platform {

class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close();
  // Keeps the library loaded for the life of the process.
  void Leak() { handle_ = nullptr; }
  explicit Library(void* handle) : handle_(handle) {}
  [[nodiscard]] void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Invalid Library with ERROR_MOD_NOT_FOUND (126) when it cannot be loaded.
[[nodiscard]] Library LoadLibrary(std::u16string_view name);
// The address of |symbol|, or null (ERROR_PROC_NOT_FOUND, 127).
[[nodiscard]] void* GetProcAddress(const Library& library, const char* symbol);

}  // namespace platform
