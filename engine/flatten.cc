/*
 * Turns one image and the chain of parents behind it into a single dynamic VHD without a parent.
 * GenerateVHDFileImpl splits the image path, derives the target path and makes the image's folder
 * current, so that relative parent paths resolve. A target that passes IsFlattenedCopyOf ends the
 * work there; otherwise CreateVHDHandle fills the process-wide chain table and CreateVHDFile folds
 * it, so the table has to stay open until that call returns. The current directory is process-wide
 * too and is put back before the result is returned.
 */
#include "engine/flatten.h"

#include <algorithm>
#include <string>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

#define QVN_EXPORT __attribute__((visibility("default")))

namespace qvn {
namespace {

// The buffers the paths of a flatten live in, terminator included.
constexpr size_t kPathUnits = 512;

// A path like D:out depends on the current directory of its drive and counts as relative here;
// only D:\out or a leading double backslash is absolute.
bool IsAbsolute(std::u16string_view path) {
  return (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') || path.starts_with(u"\\\\");
}

// The footer copy, the header area (disk order) and the last write time of
// |path|; false when they cannot be read whole.
bool ReadMetadata(std::u16string_view path, Footer* footer, HeaderArea* area, uint64_t* written) {
  platform::File file = platform::CreateFile(
      path, platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
      platform::OPEN_EXISTING, 0);
  // The file is opened without FILE_FLAG_NO_BUFFERING, so these arrays need no sector alignment,
  // unlike the buffers of the chain table.
  FooterBytes footer_bytes{};
  HeaderAreaBytes area_bytes{};
  uint32_t n = 0;
  // The two reads run on from offset 0, the footer copy first and the header area behind it. A
  // read that meets the end of the file succeeds with a smaller count, hence the test of n after
  // each.
  if (!file || !platform::ReadFile(file, footer_bytes, &n) || n != footer_bytes.size() ||
      !platform::ReadFile(file, area_bytes, &n) || n != area_bytes.size() ||
      !platform::GetFileTime(file, written)) {
    return false;
  }
  *footer = ParseFooter(footer_bytes);
  *area = ParseHeaderArea(area_bytes);
  return true;
}

bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool IsFlattenedCopyOf(std::u16string_view target, std::u16string_view image) {
  Footer copy, source;
  HeaderArea copy_area, source_area;
  uint64_t copy_written = 0, source_written = 0;
  if (!IsWorkingFileComplete(target) || !ReadMetadata(target, &copy, &copy_area, &copy_written) ||
      !ReadMetadata(image, &source, &source_area, &source_written)) {
    return false;
  }
  // The Time Stamp ties a copy to its image: an image stamped 1000 gives a copy stamped 1001, as
  // CreateVHDFile sets it. The unique id is left out of the comparison because each flatten draws
  // a new one. Any field that CreateVHDFile starts to fill differently has to change here as well,
  // or finished copies would be made again on every call.
  const DynamicHeader& h = copy_area.header;
  // Written after the image last changed: no image that was there before
  // this one (a custom name used again) can have made it.
  return copy_written >= source_written && copy.disk_type == kDiskTypeDynamic &&
         copy.time_stamp == source.time_stamp + 1 && copy.current_size == source.current_size &&
         copy.original_size == source.original_size && copy.disk_geometry == source.disk_geometry &&
         copy.data_offset == source.data_offset &&
         copy.creator_application == source.creator_application &&
         copy.creator_version == source.creator_version &&
         copy.creator_host_os == source.creator_host_os &&
         h.max_table_entries == source_area.header.max_table_entries &&
         h.block_size == source_area.header.block_size && AllZero(h.parent_unique_id.bytes) &&
         h.parent_time_stamp == 0 && copy_area.image_status == 0 &&
         copy_area.source_volume_length == 0 && AllZero(copy_area.locator1_data) &&
         AllZero(copy_area.locator2_data) && AllZero(copy_area.alternate_parent_path);
}

namespace {}  // namespace

int CreateVHDFile(std::u16string_view target, int n) {
  const std::u16string working = std::u16string(target) + u".new";
  VHDHandle& entry0 = ChainEntry(0);

  // A dynamic disk of its own: new identity, no parent, none of the engine's fields.
  Footer footer = ParseFooter(entry0.footer, ByteOrder::kHost);
  // IsFlattenedCopyOf looks for exactly this offset of one.
  footer.time_stamp += 1;
  footer.disk_type = kDiskTypeDynamic;
  footer.unique_id = platform::NewGuid();
  alignas(kSector) FooterBytes footer_bytes;
  BuildFooter(footer, footer_bytes, ByteOrder::kHost);

  const HeaderArea image = ParseHeaderArea(entry0.header_area, ByteOrder::kHost);
  // Only the dynamic header is carried over from the image. The status, volume length, locator
  // data and alternate path keep the defaults of a fresh HeaderArea, and IsFlattenedCopyOf expects
  // zeros there.
  HeaderArea area;
  area.header = image.header;
  area.header.parent_unique_id = platform::Guid{};
  area.header.parent_time_stamp = 0;
  area.header.parent_unicode_name.fill(0);
  area.header.locators[0] = ParentLocator{};
  area.header.locators[1] = ParentLocator{};
  alignas(kSector) HeaderAreaBytes header;
  BuildHeaderArea(area, header, ByteOrder::kHost);

  // n is the index of the last entry, while the fold is given a count: a chain that ends at index
  // 2 has three entries to fold.
  const BlockRule rule = [n](uint32_t k, RebuildBlock& out) {
    return FoldBlock(RebuildCaller::kCreateVHDFile, n + 1, k, out);
  };
  // Declared outside the call so that it outlives the delete and the rename below.
  platform::File hold;
  if (RebuildImage(RebuildCaller::kCreateVHDFile, working, target, header, footer_bytes, true, rule,
                   &hold) != 0) {
    return -1;
  }
  (void)platform::DeleteFile(target);
  // The old target is deleted first to free its name, and only after the rebuild has succeeded, so
  // a failed fold leaves an existing target untouched.
  return platform::MoveFile(working, target) ? 0 : -1;
}

int32_t GenerateVHDFileImpl(std::u16string_view image_path, std::u16string_view output_folder) {
  const std::u16string path(image_path);
  // The sixth character from the end must be the backslash in front of a five-character file name.
  // For D:\S\V\P1\C.qvn the code below gets the folder D:\S\V\P1, the point P1 and the name C.qvn,
  // which make the target <output>\P1\C.vhd.
  if (path.size() < 6 || path[path.size() - 6] != u'\\') {
    WriteLog(LOG_ERROR, u"GenerateVHDFile: VHDName format is wrong %s.", path);
    return -1;
  }
  if (path.size() >= kPathUnits) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile: path too long, refused: %s.", path);
    return -1;
  }
  // Saved before the first change. The returns up to the failed SetCurrentDirectory leave the
  // directory as it was; after that, failures run through to the end of the function, where it is
  // restored.
  const std::u16string saved = platform::GetCurrentDirectory();
  if (saved.empty()) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile:GetCurrentDirectory failed.");
    return -1;
  }
  if (!platform::SetCurrentDirectory(output_folder)) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile:SetCurrentDirectory failed.");
    return -1;
  }
  // The target is formed after the current directory has moved to the
  // image's folder: a relative output folder stands for where it led.
  const std::u16string output =
      IsAbsolute(output_folder) ? std::u16string(output_folder) : platform::GetCurrentDirectory();

  int32_t result = -1;
  const std::u16string folder = path.substr(0, path.size() - 6);
  const size_t slash = folder.rfind(u'\\');
  if (output.empty()) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile:GetCurrentDirectory failed.");
  } else if (slash == std::u16string::npos) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile:File Name is wrong.");
  } else {
    // The point folder is created by its bare name, so this must happen while the output folder is
    // still current.
    const std::u16string point = folder.substr(slash + 1);
    (void)platform::CreateDirectory(point);  // may exist already
    if (!platform::SetCurrentDirectory(folder)) {
      WriteLog(LOG_ERROR, u"GenerateVHDFile:SetCurrentDirectory2 failed.");
    } else {
      const std::u16string name = path.substr(path.size() - 5);
      const std::u16string target =
          output + u"\\" + point + u"\\" + name.substr(0, name.size() - 4) + u".vhd";
      // The 4 is for the ".new" that CreateVHDFile appends: a target of 507 characters gives a
      // working name of 511, which still leaves room for the terminator.
      if (target.size() + 4 >= kPathUnits) {
        // A cut name could name another file.
        WriteLog(LOG_ERROR, u"GenerateVHDFile: path too long, refused: %s.", target);
      } else if (platform::GetFileAttributes(target) != platform::INVALID_FILE_ATTRIBUTES &&
                 IsFlattenedCopyOf(target, path)) {
        result = 0;
      } else {
        if (platform::GetFileAttributes(target) != platform::INVALID_FILE_ATTRIBUTES) {
          // Another image's copy under the same name (a custom name used
          // again), or a file cut short: made again.
          WriteLog(LOG_INFO, u"GenerateVHDFile: %s is no copy of this image, made again.", target);
        }
        uint32_t mode = kChainModeRead;
        const int n = CreateVHDHandle(path, &mode);
        // After -1 the table is already closed. The other negative results leave it open, so they
        // need the close below although nothing was folded.
        if (n >= 0) {
          result = CreateVHDFile(target, n);
          CloseVHDHandle();
        } else if (n != -1) {
          CloseVHDHandle();
        }
      }
    }
  }
  (void)platform::SetCurrentDirectory(saved);
  return result;
}

}  // namespace qvn

extern "C" QVN_EXPORT int32_t GenerateVHDFile(const char16_t* image_path,
                                              const char16_t* output_folder) {
  if (image_path == nullptr || output_folder == nullptr) return -1;
  return qvn::GenerateVHDFileImpl(image_path, output_folder);
}
