// Prune and Update (doc/prune.md): retention of one computer's recovery points
// by age or by the destination's free space, and the deferred post-processing
// of every image that is not settled. Prune is exported as ordinal 10, Update
// as ordinal 11; the backup worker QVNBackup calls them.
//
// Images carry their workflow state between passes in their file attributes:
// SYSTEM settled; NORMAL merge or re-parenting pending; SYSTEM and HIDDEN
// marked for deletion; HIDDEN alone parent found missing.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// 1 some image was released to Update (marked NORMAL), 0 nothing released or
// nothing to do, -1 a failure or a stop. |spaceMode| non-zero: prune until
// the destination has enough free space.
int Prune(int spaceMode);
// 1 DealVHDFile succeeded for at least one image, 0 it did not, -1 a failure
// or a stop.
int Update();
}

namespace qvn {

struct PruneGroup;

struct PruneMember {
  std::u16string ImagePath;  // "<folder>\<letter>.qvn", relative to the root
  std::u16string LinkPath;   // a parent path of the image, relative to its folder
  // The image's AlternateParentPath: where a released re-parenting puts it.
  std::u16string AlternatePath;
  bool NeedsResync = false;
  bool Expired = false;
  PruneGroup* Group = nullptr;
};

struct PruneGroup {
  std::u16string KeyPath;  // a parent path as stored in an image
  bool Aged = false;
  bool FeedsIncrements = false;
  std::list<PruneMember> Members;  // new members go to the front
};

enum class PruneListKind { kIncr, kIncrFull, kFull };

// What one marking pass read: the three group lists and, for the checks that
// keep every remaining chain whole, every image it read with its parents.
struct PruneImageRecord {
  std::u16string ImagePath;      // relative to the root
  std::u16string ParentPath;     // relative parent path, relative to the image's folder
  std::u16string AlternatePath;  // AlternateParentPath
  uint8_t Status = 0;
  bool ReferenceOnly = false;  // a custom (or linked) folder's image: never marked
};

struct PruneState {
  std::list<PruneGroup> IncrGroups;
  std::list<PruneGroup> IncrFullGroups;
  std::list<PruneGroup> FullGroups;
  std::vector<PruneImageRecord> Images;
  bool ReadFailed = false;  // an image of a "Backup" folder could not be read
  void Clear();
};

// The process's dependency lists (one marking pass at a time).
[[nodiscard]] PruneState& Pruning();

// -1, 0 or 1: code unit by code unit as unsigned 16-bit values, a prefix first.
[[nodiscard]] int CompareBackupNames(std::u16string_view a, std::u16string_view b);

// Reads image |image| (relative to the current directory, the root) and
// enters it into the dependency lists. 0 entered or passed over; -1 after
// logging one line (the image takes no part in the pass).
[[nodiscard]] int CheckVHDFile(std::u16string_view image, bool past_old, bool past_daily);

// One marking pass over the sorted |list| of recovery point folders in the
// current directory (the root). Returns 1 when it marked some image NORMAL.
[[nodiscard]] int MarkPruneFiles(std::u16string_view computer,
                                 const std::vector<std::u16string>& list,
                                 std::u16string_view catalog_path, size_t count, size_t old_index,
                                 size_t daily_index);

// The backup account and share of the store, as the settings hold them
// (passwords deciphered by the caller).
struct StoreAccount {
  std::u16string username;
  std::u16string password;
  std::u16string remote_username;
  std::u16string remote_password;
};

// Reaches the store the way a backup run does: the thread works under the
// backup account (the process's LogonToken, made on first use) and a share
// destination is connected with the remote account. |function| prefixes the
// warning of a failed logon ("Prune", "Update"). Nothing is reported: a store
// that stays out of reach shows when its root is entered.
void ReachStore(std::u16string_view function, std::u16string_view destination,
                const StoreAccount& account);

[[nodiscard]] int PruneImpl(int space_mode);
[[nodiscard]] int UpdateImpl();

}  // namespace qvn
