// Work left by dead processes (doc/store.md).
#include "engine/store_recovery.h"

#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qvn {
namespace {

bool IsDots(std::u16string_view name) { return name == u"." || name == u".."; }

// Deletes |name| in the folder |handle| has open (|folder| its path) unless a
// live process holds it; logs what went. True when it went.
bool DeleteUnheld(const platform::File& handle, const std::u16string& folder,
                  const std::u16string& name, std::u16string_view function) {
  const std::u16string path = folder + u"\\" + name;
  if (platform::IsFileInUse(path)) return false;
  if (!platform::DeleteFileInFolder(handle, name)) return false;
  WriteLog(LOG_INFO, u"%s: deleted what a dead process left: %s", std::u16string(function), path);
  return true;
}

}  // namespace

std::vector<std::u16string> FilesMatching(std::u16string_view pattern) {
  std::vector<std::u16string> names;
  platform::FindData data;
  platform::FindHandle find = platform::FindFirstFile(pattern, &data);
  if (!find) return names;
  do {
    if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(data.name);
  } while (platform::FindNextFile(find, &data));
  return names;
}

int RecoverPointFolder(std::u16string_view folder) {
  const std::u16string path(folder);
  const platform::File handle = platform::OpenFolderNoFollow(path);
  if (!handle) return 0;
  // One listing of the folder: a run's sweep looks at every point.
  std::vector<std::u16string> olds, news;
  for (const std::u16string& name : FilesMatching(path + u"\\*.qvn.*")) {
    const std::u16string_view tail = std::u16string_view(name).substr(name.size() - 4);
    if (platform::EqualsIgnoreCase(tail, kOldSuffix)) olds.push_back(name);
    if (platform::EqualsIgnoreCase(tail, kWorkingSuffix)) news.push_back(name);
  }
  int count = 0;
  // Exchanges first: one cut short between its renames needs its ".new".
  if (!olds.empty()) {
    platform::ScopedCurrentDirectory back;
    if (platform::SetCurrentDirectory(path)) {
      for (const std::u16string& name : olds) {
        if (FinishInterruptedExchange(name.substr(0, name.size() - kOldSuffix.size())) == 1) {
          ++count;
        }
      }
    }
  }
  for (const std::u16string& name : news) {
    if (platform::GetFileAttributes(path + u"\\" + name) == platform::INVALID_FILE_ATTRIBUTES)
      continue;  // taken by an exchange just finished
    if (DeleteUnheld(handle, path, name, u"RecoverPointFolder")) ++count;
  }
  return count;
}

int RecoverCatalogFolder(std::u16string_view catalog_folder, std::u16string_view computer) {
  const std::u16string path(catalog_folder);
  const platform::File handle = platform::OpenFolderNoFollow(path);
  if (!handle) return 0;
  int count = 0;
  const std::u16string prefix = path + u"\\" + std::u16string(computer);
  for (const std::u16string_view pattern : {u".cat.~*.tmp", u".*.qvn.old"}) {
    for (const std::u16string& name : FilesMatching(prefix + std::u16string(pattern))) {
      if (DeleteUnheld(handle, path, name, u"RecoverCatalogFolder")) ++count;
    }
  }
  return count;
}

int RecoverDeadWork(std::u16string_view root, std::u16string_view catalog_folder,
                    std::u16string_view computer) {
  const std::u16string path(root);
  std::vector<std::u16string> folders;
  {
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(path + u"\\*", &data);
    if (find) {
      do {
        if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsDots(data.name))
          folders.push_back(data.name);
      } while (platform::FindNextFile(find, &data));
    }
  }
  int count = 0;
  for (const std::u16string& folder : folders) count += RecoverPointFolder(path + u"\\" + folder);
  return count + RecoverCatalogFolder(catalog_folder, computer);
}

}  // namespace qvn
