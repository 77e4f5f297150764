// The filter daemon's image-chain backend: a VHD file attached as a disk
// (doc/mount.md). The attached file (the temporary differencing disk the
// engine made) is opened read-write without sharing, its parents read-only
// (shared for reading alone, so nobody rewrites or deletes them while they
// are served). Each child's parent is found by its absolute parent locator
// (W2ku) translated through the layer; when that file is missing or is not
// the parent (its Unique Id or size differ), by its relative locator (W2ru)
// from the child's folder (a store that moved). Every link is checked:
// Current Size equal, Unique Id = the child's Parent Unique Id. A damaged
// image (a value that would lead outside the file or the tables) is refused.
//
// Reads give the virtual disk's bytes: per sector the newest layer whose
// sector bitmap holds it (a dynamic disk holds every sector of its present
// blocks), zero where none does. Writes go into the attached file only: a
// block it lacks is appended (sector bitmap, then 2 MB of data, the footer
// moved behind it, then its BAT entry), written sectors get their bits, so
// the file stays a valid differencing disk. Memory: the BATs alone.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/filter/block_backend.h"

namespace platform::filter {

class ImageChainBackend : public BlockBackend {
 public:
  static constexpr int kMaxLayers = 32;
  // Opens |linux_path| and its parents. nullptr with *error (ERROR_FILE_NOT_FOUND,
  // ERROR_SHARING_VIOLATION, ERROR_FILE_CORRUPT, ERROR_ACCESS_DENIED) and a
  // one-line *why when the chain cannot be served.
  static std::unique_ptr<ImageChainBackend> Open(const std::string& linux_path, uint32_t* error,
                                                 std::string* why);

  [[nodiscard]] int64_t Length() const override { return size_; }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override;
  ssize_t Write(const uint8_t* data, size_t size, int64_t offset) override;
  int Flush() override;
  [[nodiscard]] size_t layers() const { return layers_.size(); }

  struct Layer {
    File file;  // holds the share locks
    int fd = -1;
    std::string path;
    bool differencing = false;
    std::vector<uint32_t> bat;  // host order
    int64_t file_size = 0;
  };

 private:
  ImageChainBackend() = default;
  // The bytes [offset, offset + size) of block |block| as layer |layer| and
  // its parents show them; false on an I/O error.
  bool ReadBlock(size_t layer, uint64_t block, uint32_t offset, uint32_t size, uint8_t* out);
  bool WriteBlock(uint64_t block, uint32_t offset, uint32_t size, const uint8_t* data);
  bool AppendBlock(uint64_t block);

  std::vector<Layer> layers_;  // 0: the attached file
  int64_t size_ = 0;
  uint32_t table_offset_ = 0;
  std::vector<uint8_t> footer_;  // the attached file's footer, to move behind new blocks
  int64_t end_ = 0;              // where the attached file's trailing footer lies
  std::shared_mutex lock_;       // reads shared, writes exclusive
};

// A window of another backend: the whole disk, or its partition at 2 MiB.
class WindowBackend : public BlockBackend {
 public:
  WindowBackend(std::shared_ptr<BlockBackend> inner, int64_t offset, int64_t length)
      : inner_(std::move(inner)), offset_(offset), length_(length) {}
  [[nodiscard]] int64_t Length() const override { return length_; }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override;
  ssize_t Write(const uint8_t* data, size_t size, int64_t offset) override;
  int Flush() override { return inner_->Flush(); }

 private:
  std::shared_ptr<BlockBackend> inner_;
  int64_t offset_;
  int64_t length_;
};

// What a detached disk's file shows to a handle that raced the detach.
class GoneBackend : public BlockBackend {
 public:
  [[nodiscard]] int64_t Length() const override { return 0; }
  ssize_t Read(uint8_t*, size_t, int64_t) override { return -ENODEV; }
  ssize_t Write(const uint8_t*, size_t, int64_t) override { return -ENODEV; }
  int Flush() override { return 0; }
};

}  // namespace platform::filter
