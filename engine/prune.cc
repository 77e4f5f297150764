// Prune and Update (doc/prune.md).
#include "engine/prune.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <set>

#include "cipher/des_cipher.h"
#include "engine/backup_run.h"
#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "engine/store_recovery.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "platform/volumes.h"

// Ages out recovery points in a backup store and releases images that have to be re-parented.
// PruneImpl turns the configured day counts into positions in the sorted folder list, and
// MarkPruneFiles sweeps the folders, gathers the images into groups through CheckVHDFile and sets
// the verdicts as file attributes. Deletion takes two passes: one hides an image, a later sweep
// removes it. UpdateImpl walks the same root and hands images without the system attribute to
// DealVHDFile. The passes share one PruneState and use paths relative to the root, so EnterRoot
// has to succeed before either walk starts.
#define QVN_EXPORT __attribute__((visibility("default")))

namespace qvn {
namespace {

constexpr size_t kPathUnits = 255;  // every path of a pass is cut to this
constexpr uint32_t kShareAll =
    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
// The two bits have different readers: SweepFolder deletes on the hidden bit, and UpdateImpl
// passes over an image on the system bit.
constexpr uint32_t kMarkedForDeletion =
    platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_HIDDEN;
constexpr std::u16string_view kUp = u"..\\";
// Counted from the root, which is the current directory during a pass. Headers count from a
// recovery point folder, one level deeper, so FromRoot takes one "..\" off their paths.
constexpr std::u16string_view kBaseFromRoot = u"..\\..\\Catalog\\";
constexpr int64_t kDay = 86400;

// A longer path is shortened without an error, so a caller cannot tell from the result that
// something was dropped.
std::u16string Cut(std::u16string text) {
  if (text.size() > kPathUnits) text.resize(kPathUnits);
  return text;
}

// The text after the first |n| characters; empty when it is not longer.
std::u16string_view Without(std::u16string_view text, size_t n) {
  return text.size() > n ? text.substr(n) : std::u16string_view();
}

// The drive letter of "...X.qvn": the fifth character from the end.
char16_t LetterOf(std::u16string_view path) {
  // The zero character stands for "no letter"; CatalogValue answers it with an empty text instead
  // of looking up a key.
  return path.size() >= 5 ? path[path.size() - 5] : u'\0';
}

bool IsDots(std::u16string_view name) { return name == u"." || name == u".."; }

// The image folder an image path names: "..\F\C.qvn" seen from a recovery
// point gives "F\C.qvn" seen from the root.
std::u16string FromRoot(std::u16string_view parent_path) {
  // Three characters are dropped without comparing them to "..\"; step 5b therefore tests the
  // prefix before it calls this. A path of three characters or fewer gives an empty result, which
  // CheckVHDFile treats as a parent that is gone.
  return std::u16string(Without(parent_path, kUp.size()));
}

// An image whose attributes cannot be had is reported as marked, so both callers take their branch
// for marked images; UpdateImpl, for one, leaves it alone.
uint32_t Attributes(std::u16string_view path) {
  const uint32_t a = platform::GetFileAttributes(path);
  return a == platform::INVALID_FILE_ATTRIBUTES ? kMarkedForDeletion : a;
}

void DecipherStored(std::array<uint8_t, kStoredPasswordBytes>& buffer) {
  // Eight leading zero bytes mean that there is nothing to decipher, and the buffer stays as it
  // is. Otherwise the text is deciphered in place, and ReadStoreAccount takes the password from
  // the same buffer afterwards.
  if (std::all_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b == 0; })) return;
  StoreCipherKey();
  (void)DecipherPassword(std::span<uint8_t, kPasswordBufferBytes>(buffer.data(), buffer.size()));
}

// Reads the settings that reach the store; the passwords deciphered.
StoreAccount ReadStoreAccount(const platform::RegKey& key) {
  std::array<char16_t, kUserNameBytes / 2> username{};
  std::array<uint8_t, kStoredPasswordBytes> password{};
  std::array<char16_t, kUserNameBytes / 2> remote_username{};
  std::array<uint8_t, kStoredPasswordBytes> remote_password{};
  ReadSettingsText(key, kUsernameValue, username);
  ReadSettingsBytes(key, kPasswordValue, password);
  ReadSettingsText(key, kRemoteUsernameValue, remote_username);
  ReadSettingsBytes(key, kRemotePasswordValue, remote_password);
  DecipherStored(password);
  DecipherStored(remote_password);
  StoreAccount account;
  account.username = std::u16string(SettingsText(username));
  account.password = PasswordText(password);
  account.remote_username = std::u16string(SettingsText(remote_username));
  account.remote_password = PasswordText(remote_password);
  std::fill(password.begin(), password.end(), 0);
  std::fill(remote_password.begin(), remote_password.end(), 0);
  return account;
}

// Enters the root. 1 entered; 0 the store holds no recovery point of this
// computer yet (the destination is there, the root is not), or the root is
// out of reach (after a warning): there is nothing a pass can do now, and
// the next pass tries again.
int EnterRoot(std::u16string_view function, std::u16string_view destination,
              std::u16string_view root) {
  if (platform::SetCurrentDirectory(root)) return 1;
  const uint32_t error = platform::GetLastError();
  const uint32_t dest = platform::GetFileAttributes(destination);
  if ((error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND) &&
      dest != platform::INVALID_FILE_ATTRIBUTES &&
      (dest & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  WriteLog(LOG_WARNING, u"%s:SetCurrentDirectory failed: %s.", std::u16string(function),
           std::u16string(root));
  return 0;
}

// The header fields a pass decides from. False after logging the failing step.
struct ImageHeader {
  std::u16string parent;     // relative parent path
  std::u16string alternate;  // AlternateParentPath
  uint8_t status = 0;
};

// |quiet|: a file that may be unreadable for good reasons (a live working
// file) logs nothing.
bool ReadImageHeader(std::u16string_view image, ImageHeader* out, bool quiet = false) {
  platform::File file =
      platform::CreateFile(image, platform::GENERIC_READ, kShareAll, platform::OPEN_EXISTING, 0);
  if (!file) {
    if (!quiet) WriteLog(LOG_ERROR, u"CheckVHDFile:CreateFile failed: %s.", std::u16string(image));
    return false;
  }
  FooterBytes footer{};
  uint32_t n = 0;
  if (!platform::ReadFile(file, footer, &n) || n != footer.size()) {
    if (!quiet) WriteLog(LOG_ERROR, u"CheckVHDFile:ReadFile footer failed.");
    return false;
  }
  HeaderAreaBytes bytes{};
  if (!platform::ReadFile(file, bytes, &n) || n != bytes.size()) {
    if (!quiet) WriteLog(LOG_ERROR, u"CheckVHDFile:ReadFile header failed.");
    return false;
  }
  file.Close();
  const HeaderArea area = ParseHeaderArea(bytes);
  // Every string is read within its field: one without its terminator is a
  // damaged header, not a longer path.
  std::optional<std::u16string> parent = DecodePathField(area.locator2_data);
  std::optional<std::u16string> alternate = DecodePathField(area.alternate_parent_path);
  if (!parent || !alternate) {
    if (!quiet) WriteLog(LOG_ERROR, u"CheckVHDFile:ReadFile header failed.");
    return false;
  }
  out->parent = Cut(std::move(*parent));
  out->alternate = Cut(std::move(*alternate));
  out->status = area.image_status;
  return true;
}

// Whether an image's parent is there. Only a parent that is really absent
// (its file or its folder not found) counts as missing: any other failure
// (a share that hiccups, access denied) says nothing about it.
enum class ParentCheck { kPresent, kAbsent, kUnknown };

ParentCheck CheckParent(std::u16string_view parent_path, uint32_t* error) {
  *error = 0;
  const std::u16string from_root = FromRoot(parent_path);
  if (from_root.empty()) return ParentCheck::kAbsent;  // a child without a parent path
  if (platform::GetFileAttributes(from_root) != platform::INVALID_FILE_ATTRIBUTES) {
    return ParentCheck::kPresent;
  }
  *error = platform::GetLastError();
  return *error == platform::ERROR_FILE_NOT_FOUND || *error == platform::ERROR_PATH_NOT_FOUND
             ? ParentCheck::kAbsent
             : ParentCheck::kUnknown;
}

void LogUncheckedParent(std::u16string_view image, uint32_t error) {
  WriteLog(LOG_WARNING, u"CheckVHDFile: parent cannot be checked, error %d: %s.",
           static_cast<int>(error), std::u16string(image));
}

// Enters |image| as one the pass must not change: what it needs is kept.
void KeepAsReference(const std::u16string& image) {
  ImageHeader header;
  if (!ReadImageHeader(image, &header)) {
    Pruning().ReadFailed = true;
    return;
  }
  Pruning().Images.push_back({image, header.parent, header.alternate, header.status, true});
}

// kFull leaves the switch to share the final return, so a value outside the enumeration would get
// the full list too.
std::list<PruneGroup>& ListOf(PruneListKind kind) {
  PruneState& s = Pruning();
  switch (kind) {
    case PruneListKind::kIncr:
      return s.IncrGroups;
    case PruneListKind::kIncrFull:
      return s.IncrFullGroups;
    case PruneListKind::kFull:
      break;
  }
  return s.FullGroups;
}

std::u16string CatalogValue(std::u16string_view section, char16_t letter,
                            std::u16string_view catalog_path) {
  if (letter == u'\0') return {};
  // Starts zeroed and has one unit more than the longest name, for the terminator. A key that is
  // absent yields the empty default, which matches no image in Protects.
  std::array<char16_t, kCatalogNameUnits + 1> value{};
  (void)platform::GetPrivateProfileString(section, CatalogKey(letter, u"NAME"), u"", value,
                                          catalog_path);
  return std::u16string(SettingsText(value));
}

bool HasImages(std::u16string_view folder) {
  platform::FindData data;
  platform::FindHandle find =
      platform::FindFirstFile(Cut(std::u16string(folder) + u"\\*.qvn"), &data);
  return find.valid();
}

// The working files ("*.qvn.new") left in |folder| once the dead ones are
// gone are live runs' (or rebuilds'): what they will name as parents counts
// as a reference. One that cannot be read yet (still written, open without
// sharing) keeps every base of this pass.
void ReadWorkingFiles(const std::u16string& folder);

// Phase 1 for one folder; never follows a link when deleting.
void SweepFolder(const std::u16string& folder, size_t index, size_t old_index, size_t daily_index,
                 std::vector<std::u16string>* reference_only) {
  platform::File handle = platform::OpenFolderNoFollow(folder);
  if (!handle) {
    // A link (or something gone): nothing in it is deleted or marked, but
    // what its images need is kept.
    reference_only->push_back(folder);
    return;
  }
  (void)RecoverPointFolder(folder);
  if (!HasImages(folder)) {
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(Cut(folder + u"\\*"), &data);
    if (find) {
      do {
        if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 || IsDots(data.name))
          continue;
        // A live run's first image, between its close and its final name.
        if (platform::IsFileInUse(Cut(folder + u"\\" + data.name))) continue;
        (void)platform::DeleteFileInFolder(handle, data.name);
      } while (platform::FindNextFile(find, &data));
    }
    handle.Close();
    if (!platform::RemoveDirectory(folder)) ReadWorkingFiles(folder);
    return;
  }
  ReadWorkingFiles(folder);
  for (const std::u16string& name : FilesMatching(Cut(folder + u"\\*.qvn"))) {
    const std::u16string file_name = std::u16string(1, name[0]) + u".qvn";
    const std::u16string image = Cut(folder + u"\\" + file_name);
    const uint32_t attributes = platform::GetFileAttributes(image);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
      // Listed a moment ago, so not gone: its marks cannot be read now, and
      // nothing is deleted on a guess. It only keeps what it needs.
      KeepAsReference(image);
      continue;
    }
    if ((attributes & (platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_HIDDEN)) ==
        platform::FILE_ATTRIBUTE_HIDDEN) {
      // A pass found its parent missing: it goes only when the parent is
      // still really absent now.
      ImageHeader header;
      if (!ReadImageHeader(image, &header)) {
        Pruning().ReadFailed = true;
        continue;
      }
      uint32_t error = 0;
      const ParentCheck parent = CheckParent(header.parent, &error);
      if (parent == ParentCheck::kUnknown) {
        LogUncheckedParent(image, error);
        Pruning().Images.push_back({image, header.parent, header.alternate, header.status, true});
        continue;
      }
      if (parent == ParentCheck::kPresent) {
        WriteLog(LOG_INFO, u"Prune: parent is there again, kept: %s.", image);
        platform::SetFileAttributes(image, platform::FILE_ATTRIBUTE_SYSTEM);
        (void)CheckVHDFile(image, index < old_index, index < daily_index);
        continue;
      }
    }
    if ((attributes & platform::FILE_ATTRIBUTE_HIDDEN) != 0) {
      for (const std::u16string_view suffix : {kWorkingSuffix, kOldSuffix}) {
        const std::u16string name = file_name + std::u16string(suffix);
        if (!platform::IsFileInUse(Cut(folder + u"\\" + name)))
          (void)platform::DeleteFileInFolder(handle, name);
      }
      // The rename fails while a process holds the image open without sharing.
      if (platform::MoveFile(image, image + std::u16string(kOldSuffix))) {
        (void)platform::DeleteFileInFolder(handle, file_name + std::u16string(kOldSuffix));
        handle.Close();
        (void)platform::RemoveDirectory(folder);
        handle = platform::OpenFolderNoFollow(folder);
        if (!handle) return;
      }
    } else {
      (void)CheckVHDFile(image, index < old_index, index < daily_index);
    }
  }
}

void ReadWorkingFiles(const std::u16string& folder) {
  for (const std::u16string& name : FilesMatching(Cut(folder + u"\\*.qvn.new"))) {
    const std::u16string file = Cut(folder + u"\\" + name);
    ImageHeader header;
    if (!ReadImageHeader(file, &header, /*quiet=*/true)) {
      Pruning().ReadFailed = true;
      continue;
    }
    Pruning().Images.push_back({file, header.parent, header.alternate, header.status, true});
  }
}

// Reads the images of a folder that a pass must not change (custom recovery
// points, folders reached through links), so that what they need is kept;
// what dead processes left in it is finished first, as in every folder.
void ReadReferenceFolder(const std::u16string& folder) {
  (void)RecoverPointFolder(folder);
  ReadWorkingFiles(folder);
  for (const std::u16string& name : FilesMatching(Cut(folder + u"\\*.qvn"))) {
    KeepAsReference(Cut(folder + u"\\" + name));
  }
}

// True when |value| (a catalog value "..\F\C.qvn") names |image_path|.
bool Protects(std::u16string_view value, std::u16string_view image_path) {
  return value.size() >= 3 && value.substr(3) == image_path;
}

}  // namespace

// Members point back at their groups, so all lists are emptied together. MarkPruneFiles does this
// at its start and end, which keeps the verdicts of one space round out of the next.
void PruneState::Clear() {
  IncrGroups.clear();
  IncrFullGroups.clear();
  FullGroups.clear();
  Images.clear();
  ReadFailed = false;
}

// One state for the process, built on first use. It has no lock of its own, so passes must not
// overlap.
PruneState& Pruning() {
  static PruneState state;
  return state;
}

// Orders by the value of each UTF-16 unit, with no locale or case rules, and puts a prefix before
// the longer name: "Backup1" comes before "Backup12". The folder sort and both cutoffs must use
// this same order, or the indices would not split the list by age.
int CompareBackupNames(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint16_t>(a[i]);
    const auto y = static_cast<uint16_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CheckVHDFile(std::u16string_view image, bool past_old, bool past_daily) {
  ImageHeader header;
  if (!ReadImageHeader(image, &header)) {
    Pruning().ReadFailed = true;
    return -1;
  }
  uint32_t error = 0;
  switch (CheckParent(header.parent, &error)) {
    case ParentCheck::kPresent:
      break;
    case ParentCheck::kAbsent:
      WriteLog(LOG_ERROR, u"CheckVHDFile: parent was deleted?");
      platform::SetFileAttributes(image, platform::FILE_ATTRIBUTE_HIDDEN);
      break;
    case ParentCheck::kUnknown:
      LogUncheckedParent(image, error);
      break;
  }
  PruneListKind kind = PruneListKind::kFull;
  std::u16string key;
  std::u16string link = header.parent;
  bool age = false;
  bool needs_resync = false;
  switch (header.status) {
    case IMAGE_BASE_CHILD:
      key = header.parent;
      age = past_old;
      break;
    case IMAGE_RESYNCED:
      kind = header.alternate.starts_with(kCatalogReferencePrefix) ? PruneListKind::kFull
                                                                   : PruneListKind::kIncrFull;
      key = header.alternate;
      age = past_old;
      break;
    case IMAGE_INCREMENTAL:
    case IMAGE_INCR_MERGE:
      kind = PruneListKind::kIncr;
      key = header.alternate;
      age = past_daily;
      break;
    case IMAGE_CUMUL_RESYNC:
      kind = PruneListKind::kIncrFull;
      key = header.parent;
      age = past_old;
      needs_resync = true;
      break;
    case IMAGE_CUMUL_MERGE:
      kind = PruneListKind::kIncr;
      key = header.alternate;
      break;
    case IMAGE_DIFF_RESYNC:
      key = header.parent;
      link = header.alternate;
      age = past_old;
      needs_resync = true;
      break;
    default:
      WriteLog(LOG_ERROR, u"CheckVHDFile:Wrong status: %s.", std::u16string(image));
      return -1;
  }
  if (header.status == IMAGE_INCR_MERGE || header.status == IMAGE_CUMUL_MERGE) {
    platform::SetFileAttributes(image, platform::FILE_ATTRIBUTE_NORMAL);
  }
  Pruning().Images.push_back(
      {std::u16string(image), header.parent, header.alternate, header.status, false});

  std::list<PruneGroup>& list = ListOf(kind);
  auto group =
      std::find_if(list.begin(), list.end(), [&](const PruneGroup& g) { return g.KeyPath == key; });
  if (group == list.end()) {
    list.push_front(PruneGroup{key, age, false, {}});
    group = list.begin();
  }
  if (kind != PruneListKind::kFull && !age && !needs_resync) {
    group->Aged = false;
    return 0;
  }
  PruneMember member;
  member.ImagePath = std::u16string(image);
  member.LinkPath = link;
  member.AlternatePath = header.alternate;
  member.NeedsResync = needs_resync;
  member.Expired = header.status == IMAGE_DIFF_RESYNC ? false : age;
  member.Group = &*group;
  group->Members.push_front(std::move(member));
  return 0;
}

int MarkPruneFiles(std::u16string_view computer, const std::vector<std::u16string>& list,
                   std::u16string_view catalog_path, size_t count, size_t old_index,
                   size_t daily_index) {
  PruneState& state = Pruning();
  state.Clear();
  count = std::min(count, list.size());

  // 1. Folder sweep, oldest first.
  std::vector<std::u16string> reference_only;
  for (size_t i = 0; i < count; ++i) {
    SweepFolder(list[i], i, old_index, daily_index, &reference_only);
  }
  // The folders outside the list (custom recovery points) only keep what
  // they need.
  {
    std::set<std::u16string> listed(list.begin(), list.begin() + static_cast<ptrdiff_t>(count));
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(u".\\*", &data);
    if (find) {
      do {
        if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 || IsDots(data.name))
          continue;
        if (listed.count(data.name) == 0) reference_only.push_back(data.name);
      } while (platform::FindNextFile(find, &data));
    }
  }
  for (const std::u16string& folder : reference_only) ReadReferenceFolder(folder);

  // 2. Parents in use.
  auto hangs_from = [&](const PruneGroup& g, bool incr) {
    const std::u16string_view target = Without(g.KeyPath, kUp.size());
    for (std::list<PruneGroup>* other : {&state.IncrFullGroups, &state.FullGroups}) {
      for (PruneGroup& h : *other) {
        for (PruneMember& m : h.Members) {
          if (target.empty() || m.ImagePath != target) continue;
          m.Expired = false;
          h.Aged = false;
          if (incr) {
            m.NeedsResync = false;
            h.FeedsIncrements = true;
          } else if (g.FeedsIncrements) {
            m.NeedsResync = false;
          }
        }
      }
    }
  };
  for (PruneGroup& g : state.IncrGroups) {
    if (CatalogValue(kLastIncrFullBackup, LetterOf(g.KeyPath), catalog_path) == g.KeyPath)
      g.Aged = false;
    if (!g.Members.empty() || !g.Aged) hangs_from(g, true);
  }
  for (PruneGroup& g : state.IncrFullGroups) {
    if (CatalogValue(kLastFullBackup, LetterOf(g.KeyPath), catalog_path) == g.KeyPath)
      g.Aged = false;
    if (!g.Members.empty() || !g.Aged) hangs_from(g, false);
  }

  // 3. Chains on a base: a kept member keeps the members it hangs from. The
  // walk takes at most as many steps as the group has members, so damaged
  // paths that form a circle end it too.
  for (PruneGroup& g : state.FullGroups) {
    for (PruneMember& c : g.Members) {
      if (c.Expired) continue;
      std::u16string link = c.LinkPath;
      for (size_t steps = 0; steps < g.Members.size(); ++steps) {
        const std::u16string_view target = Without(link, kUp.size());
        auto d = std::find_if(g.Members.begin(), g.Members.end(), [&](const PruneMember& m) {
          return !target.empty() && m.ImagePath == target;
        });
        if (d == g.Members.end()) break;
        d->Expired = false;
        link = d->LinkPath;
      }
    }
  }

  // 5a. Decide the marks.
  struct Decision {
    PruneMember* member;
    uint32_t attributes;
  };
  std::vector<Decision> decisions;
  auto decide = [&](std::list<PruneGroup>& groups, std::u16string_view section, bool full) {
    for (PruneGroup& g : groups) {
      for (PruneMember& m : g.Members) {
        const bool candidate = m.NeedsResync || (m.Expired && (g.Aged || full));
        if (!candidate) continue;
        if (Protects(CatalogValue(section, LetterOf(m.ImagePath), catalog_path), m.ImagePath))
          continue;
        decisions.push_back(
            {&m, m.NeedsResync ? platform::FILE_ATTRIBUTE_NORMAL : kMarkedForDeletion});
      }
    }
  };
  decide(state.IncrGroups, kLastIncrBackup, false);
  decide(state.IncrFullGroups, kLastIncrFullBackup, false);
  decide(state.FullGroups, kLastFullBackup, true);

  // 5b. Nothing that stays may lose an image it reads: its parent, and for
  // an image released to re-parenting (or waiting for it) the alternate
  // parent it is about to hang from. Also images the pass may not change
  // (custom points) keep theirs. Each round keeps at least one more image,
  // so this ends within the number of decisions.
  std::set<std::u16string> doomed;
  std::set<std::u16string> released;
  for (const Decision& d : decisions) {
    (d.attributes == kMarkedForDeletion ? doomed : released).insert(d.member->ImagePath);
  }
  for (bool changed = true; changed && !doomed.empty();) {
    changed = false;
    for (const PruneImageRecord& r : state.Images) {
      if (doomed.count(r.ImagePath) != 0) continue;
      const bool reparents = released.count(r.ImagePath) != 0 || r.Status == IMAGE_CUMUL_RESYNC ||
                             r.Status == IMAGE_DIFF_RESYNC;
      for (const std::u16string* p : {&r.ParentPath, reparents ? &r.AlternatePath : nullptr}) {
        if (p == nullptr || !p->starts_with(kUp)) continue;
        auto it = doomed.find(FromRoot(*p));
        if (it == doomed.end()) continue;
        doomed.erase(it);
        changed = true;
      }
    }
  }

  // 4. Unreferenced bases: a base stays while a group on it, or any image
  // read, still names it; after an unreadable image no base is deleted.
  (void)RecoverCatalogFolder(u"..\\..\\Catalog", computer);
  if (!state.ReadFailed) {
    std::set<std::u16string> named;
    for (const PruneGroup& g : state.FullGroups)
      named.insert(std::u16string(Without(g.KeyPath, kCatalogReferencePrefix.size())));
    for (const PruneImageRecord& r : state.Images) {
      for (const std::u16string* p : {&r.ParentPath, &r.AlternatePath}) {
        if (p->starts_with(kCatalogReferencePrefix))
          named.insert(p->substr(kCatalogReferencePrefix.size()));
      }
    }
    const std::u16string pattern =
        Cut(std::u16string(kBaseFromRoot) + std::u16string(computer) + u".*.qvn");
    for (const std::u16string& name : FilesMatching(pattern)) {
      if (named.count(name) != 0) continue;
      const std::u16string path = Cut(std::u16string(kBaseFromRoot) + name);
      // A base a live run has just made, before its child names it.
      if (platform::IsFileInUse(path)) continue;
      const std::u16string old = Cut(path + std::u16string(kOldSuffix));
      platform::DeleteFile(old);
      if (platform::MoveFile(path, old)) platform::DeleteFile(old);
    }
  }

  // 5c. Set the marks.
  int result = 0;
  for (const Decision& d : decisions) {
    if (d.attributes == kMarkedForDeletion) {
      if (doomed.count(d.member->ImagePath) == 0) continue;
      platform::SetFileAttributes(d.member->ImagePath, kMarkedForDeletion);
    } else {
      platform::SetFileAttributes(d.member->ImagePath, platform::FILE_ATTRIBUTE_NORMAL);
      result = 1;
    }
  }
  state.Clear();
  return result;
}

// Takes on the backup account first and then connects the share, if a remote user name is
// configured. Neither outcome is checked here; a store that stays out of reach shows in EnterRoot,
// which both callers run next.
void ReachStore(std::u16string_view function, std::u16string_view destination,
                const StoreAccount& account) {
  ImpersonateBackupAccount(function, account.username, account.password);
  if (!account.remote_username.empty()) {
    (void)ConnectNetShare(destination, account.remote_username, account.remote_password);
  }
}

int PruneImpl(int space_mode) {
  platform::RegKey key;
  if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) {
    WriteLog(LOG_ERROR, u"Prune:RegOpenKeyEx failed.");
    return -1;
  }
  std::array<char16_t, kDestinationBytes / 2> destination_buffer{};
  ReadSettingsText(key, kDestinationValue, destination_buffer);
  if (destination_buffer[0] == 0) return 0;
  const uint32_t daily_days = ReadSettingsDword(key, kDailyPruneDaysValue);
  uint32_t prune_days = ReadSettingsDword(key, kPruneDaysValue);
  const uint32_t space_present = ReadSettingsDword(key, kSpacePresentValue);
  const StoreAccount account = ReadStoreAccount(key);
  key = platform::RegKey();
  if (daily_days == 0 && prune_days == 0) return 0;

  const std::u16string computer = platform::GetComputerName();
  if (computer.empty() || computer.size() > 127) {
    WriteLog(LOG_ERROR, u"Prune:GetComputerName failed.");
    return -1;
  }
  const std::u16string destination(SettingsText(destination_buffer));
  const std::u16string catalog_path = Cut(CatalogFilePath(destination, computer));
  const std::u16string root = Cut(RecoveryPointRoot(destination, computer));
  ReachStore(u"Prune", destination, account);
  if (EnterRoot(u"Prune", destination, root) == 0) return 0;

  // The free percentage of the root's volume; false when it cannot be had.
  auto free_percent = [](uint64_t* percent) {
    uint64_t free_bytes = 0;
    uint64_t total = 0;
    if (!platform::GetDiskFreeSpaceEx(u".", &free_bytes, &total, nullptr) || total == 0)
      return false;
    *percent = free_bytes * 100 / total;
    return true;
  };
  const bool in_range = space_present >= 1 && space_present <= 99;
  if (space_mode != 0) {
    uint64_t percent = 0;
    if (!in_range || !free_percent(&percent) || percent > 100 - space_present) return 0;
  }
  if (prune_days < daily_days) prune_days = daily_days;

  const int64_t now = static_cast<int32_t>(platform::UnixTime());
  std::u16string daily_cutoff;
  std::tm local{};
  if (daily_days != 0) {
    if (!platform::LocalTime(now - int64_t{daily_days} * kDay, &local)) {
      WriteLog(LOG_ERROR, u"Prune:_localtime32_s failed.");
      return -1;
    }
    daily_cutoff = RecoveryPointFolderName(local);
  }
  if (!platform::LocalTime(now - int64_t{prune_days} * kDay, &local)) {
    WriteLog(LOG_ERROR, u"Prune:_localtime32_s2 failed.");
    return -1;
  }
  const std::u16string old_cutoff = RecoveryPointFolderName(local);

  std::vector<std::u16string> list;
  list.reserve(1024);
  {
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(Cut(root + u"\\Backup*"), &data);
    if (!find) {
      if (platform::GetLastError() != platform::ERROR_FILE_NOT_FOUND) {
        WriteLog(LOG_ERROR, u"Prune:FindFirstFile failed.");
        return -1;
      }
    } else {
      do {
        if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 || IsDots(data.name))
          continue;
        list.push_back(Cut(data.name));
      } while (platform::FindNextFile(find, &data));
    }
  }
  if (list.empty()) {
    // A store without recovery points yet is no failure.
    WriteLog(LOG_INFO, u"Prune:no files found.");
    return 0;
  }
  std::sort(list.begin(), list.end(), [](const std::u16string& a, const std::u16string& b) {
    return CompareBackupNames(a, b) < 0;
  });
  const size_t count = list.size();
  size_t daily_index = 0;
  size_t old_index = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!daily_cutoff.empty() && CompareBackupNames(list[i], daily_cutoff) < 0) daily_index = i;
    if (CompareBackupNames(list[i], old_cutoff) < 0) old_index = i;
  }

  int result = 0;
  for (;;) {
    if (daily_index < old_index) daily_index = old_index;
    if (MarkPruneFiles(computer, list, catalog_path, count, old_index, daily_index) == 1)
      result = 1;
    if (space_mode == 0) break;
    if (ExitRequested()) {
      WriteLog(LOG_INFO, u"Prune: service exit.");
      result = -1;
      break;
    }
    uint64_t percent = 0;
    if (!in_range || !free_percent(&percent)) break;
    const uint64_t threshold = space_present < 10 ? 100 - space_present : 105 - space_present;
    if (percent > threshold) break;
    if (daily_index < count - 1) {
      ++daily_index;
    } else if (old_index < count - 1) {
      ++old_index;
    } else {
      WriteLog(LOG_INFO, u"Prune: cannot Prune more to free space.");
      break;
    }
    WriteLog(LOG_INFO, u"Prune: no enough space, continue to Prune.");
  }
  return result;
}

int UpdateImpl() {
  platform::RegKey key;
  if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) {
    WriteLog(LOG_ERROR, u"Update:RegOpenKeyEx failed.");
    return -1;
  }
  std::array<char16_t, kDestinationBytes / 2> destination_buffer{};
  ReadSettingsText(key, kDestinationValue, destination_buffer);
  if (destination_buffer[0] == 0) return 0;
  const StoreAccount account = ReadStoreAccount(key);
  key = platform::RegKey();
  const std::u16string computer = platform::GetComputerName();
  if (computer.empty() || computer.size() > 127) {
    WriteLog(LOG_ERROR, u"Update:GetComputerName failed.");
    return -1;
  }
  const std::u16string destination(SettingsText(destination_buffer));
  const std::u16string root = Cut(RecoveryPointRoot(destination, computer));
  ReachStore(u"Update", destination, account);
  if (EnterRoot(u"Update", destination, root) == 0) return 0;

  int result = 0;
  for (;;) {
    bool did_something = false;
    bool stop = false;
    std::vector<std::u16string> folders;
    {
      platform::FindData data;
      platform::FindHandle find = platform::FindFirstFile(Cut(root + u"\\*"), &data);
      if (find) {
        do {
          if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsDots(data.name)) {
            folders.push_back(data.name);
          }
        } while (platform::FindNextFile(find, &data));
      }
    }
    for (const std::u16string& folder : folders) {
      const std::vector<std::u16string> files =
          FilesMatching(Cut(root + u"\\" + folder + u"\\*.qvn"));
      if (files.empty()) continue;
      if (!platform::SetCurrentDirectory(folder)) {
        WriteLog(LOG_ERROR, u"Update:SetCurrentDirectory2 failed: %s.", folder);
        continue;
      }
      for (const std::u16string& file : files) {
        if (ExitRequested()) {
          WriteLog(LOG_INFO, u"Update: service exit.");
          result = -1;
          stop = true;
          break;
        }
        if ((Attributes(file) & platform::FILE_ATTRIBUTE_SYSTEM) != 0) continue;
        if (DealVHDFile(file) == 0) {
          result = 1;
          did_something = true;
        } else {
          WriteLog(LOG_ERROR, u"Update:DealVHDFile failed: %s\\%s.", folder, file);
        }
      }
      platform::SetCurrentDirectory(u"..\\");
      if (stop) break;
    }
    if (!did_something || stop) break;
  }
  return result;
}

}  // namespace qvn

// C linkage keeps the exported names plain, so the library's users can look them up as "Prune" and
// "Update".
extern "C" QVN_EXPORT int Prune(int spaceMode) { return qvn::PruneImpl(spaceMode); }
extern "C" QVN_EXPORT int Update() { return qvn::UpdateImpl(); }
