/*
 * Flattens a backup image and the images it depends on into one dynamic VHD without a parent.
 * GenerateVHDFileImpl checks the path, creates the recovery point's folder under the output, opens
 * the chain and hands it to CreateVHDFile, which rebuilds the blocks into a working file and
 * renames it. The current directory belongs to the whole process and changes twice on the way, so
 * it is saved first and put back at the end.
 */
#include "engine/flatten.h"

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

// "D:\x" and "\\server\share" pass; "D:x" and "\x" do not, since they depend on the current
// directory or drive.
bool IsAbsolute(std::u16string_view path) {
  return (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') || path.starts_with(u"\\\\");
}

}  // namespace

// Needs the chain open, with entry 0 filled, and n as CreateVHDHandle returned it. The working
// file is renamed to the target only after RebuildImage has returned 0.
int CreateVHDFile(std::u16string_view target, int n) {
  const std::u16string working = std::u16string(target) + u".new";
  VHDHandle& entry0 = ChainEntry(0);

  // A dynamic disk of its own: new identity, no parent, none of the engine's fields.
  Footer footer = ParseFooter(entry0.footer, ByteOrder::kHost);
  footer.time_stamp += 1;
  footer.disk_type = kDiskTypeDynamic;
  footer.unique_id = platform::NewGuid();
  alignas(kSector) FooterBytes footer_bytes;
  BuildFooter(footer, footer_bytes, ByteOrder::kHost);

  const HeaderArea image = ParseHeaderArea(entry0.header_area, ByteOrder::kHost);
  HeaderArea area;
  area.header = image.header;
  area.header.parent_unique_id = platform::Guid{};
  area.header.parent_time_stamp = 0;
  area.header.parent_unicode_name.fill(0);
  area.header.locators[0] = ParentLocator{};
  area.header.locators[1] = ParentLocator{};
  alignas(kSector) HeaderAreaBytes header;
  BuildHeaderArea(area, header, ByteOrder::kHost);

  const BlockRule rule = [n](uint32_t k, RebuildBlock& out) {
    return FoldBlock(RebuildCaller::kCreateVHDFile, n + 1, k, out);
  };
  if (RebuildImage(RebuildCaller::kCreateVHDFile, working, target, header, footer_bytes, true,
                   rule) != 0) {
    return -1;
  }
  (void)platform::DeleteFile(target);
  // The rename alone decides the result; the delete may fail, because GenerateVHDFileImpl comes
  // here only when the target was not found.
  return platform::MoveFile(working, target) ? 0 : -1;
}

int32_t GenerateVHDFileImpl(std::u16string_view image_path, std::u16string_view output_folder) {
  const std::u16string path(image_path);
  // The path must end in a backslash, one character and a four-character ending such as ".qvn";
  // the ending itself is not checked.
  if (path.size() < 6 || path[path.size() - 6] != u'\\') {
    WriteLog(LOG_ERROR, u"GenerateVHDFile: VHDName format is wrong %s.", path);
    return -1;
  }
  if (path.size() >= kPathUnits) {
    WriteLog(LOG_ERROR, u"GenerateVHDFile: path too long, refused: %s.", path);
    return -1;
  }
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
    const std::u16string point = folder.substr(slash + 1);
    (void)platform::CreateDirectory(point);  // may exist already
    // Image references are relative to the recovery point folder, so the chain is opened from
    // there. The relative CreateDirectory needed the output folder to be current.
    if (!platform::SetCurrentDirectory(folder)) {
      WriteLog(LOG_ERROR, u"GenerateVHDFile:SetCurrentDirectory2 failed.");
    } else {
      const std::u16string name = path.substr(path.size() - 5);
      // With output "E:\Out", "D:\P\F\C.qvn" has point "F" and name "C.qvn", giving
      // "E:\Out\F\C.vhd".
      const std::u16string target =
          output + u"\\" + point + u"\\" + name.substr(0, name.size() - 4) + u".vhd";
      // Leaves room for ".new" and the terminator: 507 characters pass, 508 are refused.
      if (target.size() + 4 >= kPathUnits) {
        // A cut name could name another file.
        WriteLog(LOG_ERROR, u"GenerateVHDFile: path too long, refused: %s.", target);
      } else if (platform::GetFileAttributes(target) != platform::INVALID_FILE_ATTRIBUTES) {
        // An existing target counts as done and is not rebuilt.
        result = 0;
      } else {
        uint32_t mode = kChainModeRead;
        // After -1 CloseVHDHandle is not called; other negative results still call it.
        const int n = CreateVHDHandle(path, &mode);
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
  // Checked here because a string view must not be built from a null pointer.
  if (image_path == nullptr || output_folder == nullptr) return -1;
  return qvn::GenerateVHDFileImpl(image_path, output_folder);
}
