/*
 * Opens an image and its ancestors into one process-wide table, checking each file's values before
 * they size a buffer or a read. CreateVHDHandle is the loop that does this: it reads the metadata
 * of an entry, settles the mode from the first image's status, loads the block table and goes on
 * to the parent that the entry names. The walk stops at the base, at the child of the base when
 * merging, or at a limit. Callers then read the table through ChainEntry and BatEntry and release
 * it with CloseVHDHandle; a new walk clears whatever the last one left.
 */
#include "engine/image_chain.h"

#include <string>

#include "engine/log.h"
#include "platform/error.h"
#include "platform/text.h"

namespace qvn {
// ReadFile also succeeds at the end of a file with fewer bytes than asked for, so success alone
// does not mean that the buffer is full.
bool ReadExactly(platform::File& file, std::span<uint8_t> buffer) {
  uint32_t read = 0;
  return platform::ReadFile(file, buffer, &read) && read == buffer.size();
}

bool WriteExactly(platform::File& file, std::span<const uint8_t> data) {
  uint32_t written = 0;
  return platform::WriteFile(file, data, &written) && written == data.size();
}

namespace {

constexpr uint32_t kShareAll =
    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;

// What the chain reader needs of an entry to check its parent against it.
struct Shape {
  uint64_t current_size = 0;
  uint32_t disk_geometry = 0;
  uint32_t max_table_entries = 0;
};

// Checks the values of an image that size buffers and reads: the BAT that
// Current Size implies must fit the file in front of block 0's metadata,
// Max Table Entries must be that BAT's entry count, and the locator entries
// and the two locator data strings must stay inside their fields. Returns
// what is wrong, or nullptr.
const char* CheckMetadata(const Footer& footer, const HeaderArea& area, int64_t file_size,
                          uint32_t* bat_size) {
  const std::optional<uint64_t> blocks = BlockCountForDisk(footer.current_size);
  // The upper bound keeps four bytes per block plus one sector within 32 bits, so the cast to
  // uint32_t at the end loses nothing.
  if (!blocks || *blocks == 0 || *blocks > (uint64_t{UINT32_MAX} - kSector) / 4) {
    return "Current Size";
  }
  const uint64_t bat = BatSizeForBlocks(*blocks);
  // The sign is tested first because a negative size would turn into a huge one in the unsigned
  // comparison.
  if (file_size < 0 || kBatOffset + bat + kBlock0MetaSize > static_cast<uint64_t>(file_size)) {
    return "Current Size";
  }
  if (area.header.max_table_entries != *blocks) return "Max Table Entries";
  for (const ParentLocator& locator : area.header.locators) {
    // An entry that is zero in all three fields is unused and is not range-checked, since its zero
    // offset would fail.
    const bool used = locator.platform_code != std::array<uint8_t, 4>{} ||
                      locator.data_length != 0 || locator.data_offset != 0;
    if (!used) continue;
    // The length is compared with the space left instead of adding it to the offset, which could
    // wrap. The subtraction cannot wrap either, because the offset has already been found to be
    // below the end.
    if (locator.data_offset < kLocator1DataOffset || locator.data_offset >= kAlternatePathOffset ||
        locator.data_length > kAlternatePathOffset - locator.data_offset) {
      return "parent locator";
    }
  }
  if (!DecodePathField(area.locator1_data)) return "absolute parent path";
  if (!DecodePathField(area.locator2_data)) return "parent path";
  *bat_size = static_cast<uint32_t>(bat);
  return nullptr;
}

// Every present block of the table must lie behind block 0's place and
// inside the file.
bool CheckBat(const VHDHandle& entry) {
  // With a bat_size of 512 this is 0xE00 + 0x200 = 0x1000, so sector 8 is the lowest a present
  // block may name.
  const uint64_t first = uint64_t{kBatOffset} + entry.bat_size;
  for (uint32_t k = 0; k < entry.block_count; ++k) {
    const uint32_t sector = platform::LoadBigEndian32(entry.bat.get() + 4 * size_t{k});
    if (sector == kBatAbsent) continue;
    // Widened before the multiplication: a 32-bit sector number times 512 does not fit in 32 bits.
    const uint64_t offset = uint64_t{sector} * kSector;
    if (offset < first || offset + kBlockSlotSize > static_cast<uint64_t>(entry.file_size)) {
      return false;
    }
  }
  return true;
}

// A colon is refused because on Windows it would introduce a drive or a named stream, and both
// separators because the name must be a single path component.
bool IsPlainName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." &&
         name.find(u'\\') == std::u16string_view::npos &&
         name.find(u'/') == std::u16string_view::npos &&
         name.find(u':') == std::u16string_view::npos;
}

}  // namespace

// The memory is not initialised, so a caller has to fill it before reading. AlignedFree passes the
// same alignment to delete, as the language requires.
AlignedBuffer AllocateAligned(size_t size) {
  return AlignedBuffer(new (std::align_val_t{kSector}, std::nothrow) uint8_t[size]);
}

// Allocated once and never deleted, so no destructor runs on the table at process exit.
ImageChainState& ImageChain() {
  static ImageChainState* state = new ImageChainState;
  return *state;
}

// An index beyond the table throws std::out_of_range.
VHDHandle& ChainEntry(size_t index) { return ImageChain().entries.at(index); }

bool IsImageReference(std::u16string_view path) {
  if (path.empty()) return true;
  if (path.size() > kPathFieldUnits) return false;
  // Tested ahead of the general form, which would reject a Catalog reference because its second
  // component is "..".
  if (path.starts_with(kCatalogReferencePrefix)) {
    return IsPlainName(path.substr(kCatalogReferencePrefix.size()));
  }
  if (!path.starts_with(u"..\\")) return false;
  const std::u16string_view rest = path.substr(3);
  const size_t slash = rest.find(u'\\');
  if (slash == std::u16string_view::npos) return false;
  // For ..\P1\C.qvn the two parts are P1 and C.qvn. A deeper path leaves a backslash in the second
  // part and fails there.
  return IsPlainName(rest.substr(0, slash)) && IsPlainName(rest.substr(slash + 1));
}

uint32_t BatEntry(const VHDHandle& entry, uint64_t block) {
  if (!entry.bat || block >= entry.block_count) return kBatAbsent;
  // The table stays in stored byte order, unlike the footer and header buffers of an entry, so
  // each lookup converts.
  return platform::LoadBigEndian32(entry.bat.get() + 4 * block);
}

void CloseVHDHandle() {
  for (VHDHandle& entry : ImageChain().entries) {
    // Each entry is cleared as it is closed: a second call finds nothing to free.
    entry.bat.reset();
    entry.block_buffer.reset();
    if (entry.file) entry.file.Close();
    entry.file = platform::File();
    entry.bat_size = 0;
    entry.block_count = 0;
    entry.file_size = 0;
    entry.header_area.fill(0);
    entry.footer.fill(0);
    entry.sector_bitmap.fill(0);
  }
}

int CreateVHDHandle(std::u16string_view path, uint32_t* mode) {
  CloseVHDHandle();
  const std::u16string caller(path);
  // Both helpers log the image the caller named, even when the fault lies in one of its ancestors.
  auto fail = [&caller](const char16_t* message) {
    WriteLog(LOG_ERROR, message, caller);
    CloseVHDHandle();
    return kChainFailed;
  };
  auto damaged = [&caller](const char* what) {
    WriteLog(LOG_ERROR, u"CreateVHDHandle: damaged image, %hs: %s", what, caller);
    CloseVHDHandle();
    return kChainFailed;
  };

  std::u16string open_path = caller;
  bool base_seen = false;
  Shape previous;
  // The loop has no condition of its own. The test against kChainEntries near its end keeps i
  // within the table and also stops parents that refer back to each other.
  for (size_t i = 0;; ++i) {
    VHDHandle& entry = ImageChain().entries[i];
    entry.file = platform::CreateFile(open_path, platform::GENERIC_READ, kShareAll,
                                      platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
    if (!entry.file) {
      // Logged before the close, which could replace the last error.
      WriteLog(LOG_ERROR, u"CreateVHDHandle:CreateFile failed: %d.", platform::GetLastError());
      CloseVHDHandle();
      return kChainFailed;
    }
    if (!ReadExactly(entry.file, entry.footer)) {
      return fail(u"CreateVHDHandle:ReadFile footer failed.");
    }
    if (!ReadExactly(entry.file, entry.header_area)) {
      return fail(u"CreateVHDHandle:ReadFile header failed.");
    }
    // Parsing expects disk order, so it has to come before the two swaps. Afterwards the buffers
    // are in host order, and later readers such as CreateVHDFile must say so when they parse them.
    const Footer footer = ParseFooter(entry.footer);
    const HeaderArea area = ParseHeaderArea(entry.header_area);
    SwapFooter(entry.footer);
    SwapHeader(entry.header_area);

    std::optional<std::u16string> parent = DecodePathField(area.locator2_data);

    // Only the first image decides the mode; the status of an ancestor is not consulted. For the
    // two resync states the walk also leaves the image's usual parent and follows the alternate
    // one.
    if (i == 0 && *mode != kChainModeRead) {
      switch (area.image_status) {
        case IMAGE_INCR_MERGE:
        case IMAGE_CUMUL_MERGE:
          *mode = kChainModeMerge;
          break;
        case IMAGE_DIFF_RESYNC:
        case IMAGE_CUMUL_RESYNC:
          *mode =
              area.image_status == IMAGE_DIFF_RESYNC ? kChainModeResyncDiff : kChainModeResyncCumul;
          parent = DecodePathField(area.alternate_parent_path);
          if (!parent) return damaged("alternate parent path");
          break;
        case IMAGE_BASE:
        case IMAGE_BASE_CHILD:
        case IMAGE_RESYNCED:
        case IMAGE_INCREMENTAL:
          // Settled: nothing to do for it.
          platform::SetFileAttributes(caller, platform::FILE_ATTRIBUTE_SYSTEM);
          CloseVHDHandle();
          return kChainFailed;
        default:
          return fail(u"CreateVHDHandle: wrong status: %s");
      }
    }

    int64_t file_size = 0;
    if (!platform::GetFileSizeEx(entry.file, &file_size)) {
      return fail(u"CreateVHDHandle:GetFileSizeEx failed.");
    }
    uint32_t bat_size = 0;
    if (const char* what = CheckMetadata(footer, area, file_size, &bat_size)) {
      return damaged(what);
    }
    // The parent is opened by this very string, so it has to match one of the store's forms before
    // any use.
    if (!parent || !IsImageReference(*parent)) return damaged("parent path");

    const Shape shape{footer.current_size, footer.disk_geometry, area.header.max_table_entries};
    // Each entry is compared with its child, which makes the whole chain agree with entry 0.
    // Folding relies on this: block k must mean the same part of the disk in every entry.
    if (i > 0 && (shape.current_size != previous.current_size ||
                  shape.disk_geometry != previous.disk_geometry ||
                  shape.max_table_entries != previous.max_table_entries)) {
      return fail(u"CreateVHDHandle: parent info doesn't equal with self: %s");
    }
    previous = shape;

    // The prefix is compared exactly, case included.
    if (parent->compare(0, kCatalogReferencePrefix.size(), kCatalogReferencePrefix) == 0) {
      if (*mode == kChainModeMerge) {
        // If entry 2 names the base, the result is 2 and the base is not opened. That last entry
        // has its footer and header but no BAT, and its block_count is still 0, so BatEntry
        // reports its blocks as absent.
        if (i > 0) return static_cast<int>(i);  // the child of the base; its BAT is not needed
        WriteLog(LOG_INFO, u"CreateVHDHandle: no need merge: %s", caller);
        CloseVHDHandle();
        return kChainFailed;
      }
      if (base_seen) return fail(u"CreateVHDHandle: two bases?: %s");
      // Set by the entry that refers to the base, not by the base itself. The next entry is then
      // expected to have an empty parent, and a second Catalog reference is an error.
      base_seen = true;
    }

    // CheckBat and BatEntry depend on these fields, so they are set before the table is checked.
    entry.file_size = file_size;
    entry.bat_size = bat_size;
    entry.block_count = area.header.max_table_entries;
    entry.bat = AllocateAligned(bat_size);
    if (!entry.bat) return fail(u"CreateVHDHandle:malloc failed.");
    // There is no seek: the footer and header reads left the position at 0xE00, where the BAT
    // starts. A read added in between would break this.
    if (!ReadExactly(entry.file, std::span<uint8_t>(entry.bat.get(), bat_size))) {
      return fail(u"CreateVHDHandle:ReadFile BAT failed.");
    }
    // Each loaded entry gets its own 2 MB, so a full table of 14 holds 28 MB until it is closed.
    entry.block_buffer = AllocateAligned(kBlockSize);
    if (!entry.block_buffer) return fail(u"CreateVHDHandle:malloc2 failed.");
    if (!CheckBat(entry)) return damaged("BAT entry");

    // A base that is named directly has no child to set base_seen and would fail the test below,
    // so it is accepted here as a chain of one.
    if (i == 0 && *mode == kChainModeRead && area.image_status == IMAGE_BASE) return 0;

    if (parent->empty()) {
      if (base_seen) return static_cast<int>(i);
      return fail(u"CreateVHDHandle: no parent for non-base vhd: %s");
    }
    // Checked ahead of the open so that a missing direct parent gets its own result, with entry 0
    // loaded and the table left open.
    if (platform::GetFileAttributes(*parent) == platform::INVALID_FILE_ATTRIBUTES) {
      if (i == 0) {
        WriteLog(LOG_WARNING, u"CreateVHDHandle: direct parent isn't exist: %s", caller);
        return kChainParentMissing;
      }
      return fail(u"CreateVHDHandle: indirect parent isn't exist: %s");
    }
    // Seven entries, 0 to 6, are the limit in this mode. A chain that ends at entry 6 has already
    // returned above, so reaching this point means an eighth is needed.
    if (*mode == kChainModeResyncDiff && i == 6) {
      WriteLog(LOG_INFO, u"CreateVHDHandle: Diff mode");
      WriteLog(LOG_INFO, u"CreateVHDHandle: two many parent: %s", caller);
      return kChainTooLong;
    }
    if (i + 1 == kChainEntries) {
      WriteLog(LOG_INFO, u"CreateVHDHandle: two many parent: %s", caller);
      return kChainTooLong;
    }
    // Every parent resolves against the same current directory, not the folder of its child. This
    // works because recovery point folders are siblings: from P3, ..\P2\C.qvn and then ..\P1\C.qvn
    // both lead to the right place.
    open_path = *parent;
  }
}

}  // namespace qvn
