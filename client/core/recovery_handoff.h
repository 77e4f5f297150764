// The recovery hand-off: the record with which the desktop client tells the
// recovery client, after a reboot into the recovery CD, what to restore and
// where the store is, and the file "QVNDR.inf" that carries it
// (doc/recovery-handoff.md). Both programs read and write these bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvn {

inline constexpr size_t kHandoffSize = 5928;
inline constexpr size_t kHandoffRows = 26;
inline constexpr size_t kHandoffPathUnits = 512;      // Destination, RecoveryPointPath
inline constexpr size_t kHandoffUserUnits = 128;      // RemoteUsername
inline constexpr size_t kHandoffPasswordBytes = 256;  // RemotePassword, enciphered
inline constexpr size_t kHandoffNameUnits = 64;       // one ImageNames slot
// A record younger than this (seconds) tells the recovery client where the store is.
inline constexpr uint32_t kHandoffFreshSeconds = 90000;
inline constexpr std::u16string_view kHandoffFileName = u"QVNDR.inf";

// The first extent of the store's local volume (DISK_EXTENT).
struct HandoffExtent {
  uint32_t disk_number = 0;
  std::array<uint8_t, 4> padding{};  // taken over unchanged from the system's answer
  int64_t starting_offset = 0;
  int64_t extent_length = 0;
};

// Texts are kept as the fixed fields hold them: UTF-16 units up to a zero,
// zero behind it.
struct RecoveryHandoff {
  uint32_t time = 0;  // seconds since 1970 UTC, 32 bits
  std::array<char16_t, kHandoffPathUnits> destination{};
  std::array<char16_t, kHandoffUserUnits> remote_username{};
  std::array<uint8_t, kHandoffPasswordBytes> remote_password{};
  HandoffExtent store_extent;
  uint32_t row_count = 0;
  std::array<char16_t, kHandoffPathUnits> recovery_point_path{};
  std::array<std::array<char16_t, kHandoffNameUnits>, kHandoffRows> image_names{};
};

using HandoffBytes = std::array<uint8_t, kHandoffSize>;

// The record's bytes (little-endian; reserved fields zero) and back. A
// stored RowCount above kHandoffRows decodes as kHandoffRows: the file comes
// from a drive anyone may write, and the reader walks that many slots.
[[nodiscard]] HandoffBytes EncodeHandoff(const RecoveryHandoff& record);
[[nodiscard]] RecoveryHandoff DecodeHandoff(std::span<const uint8_t, kHandoffSize> bytes);

// Fills a text field: |text| cut to the field's size less one, zero behind.
void SetHandoffText(std::span<char16_t> field, std::u16string_view text);
// The text of a field, up to its first zero.
[[nodiscard]] std::u16string HandoffText(std::span<const char16_t> field);

// Writes |record| with Time set to now as "X:\QVNDR.inf" (hidden, system,
// readable and writable by root only: it carries the share's password under
// the built-in key) on the first drive C: to Z: that is fixed, is no volume
// of an attached image (its writes would vanish at the detach) and takes the
// whole record. An older file of that name there is replaced by a new one
// (never written through, so it keeps no other owner or mode); a file that
// cannot be written whole is deleted and the next drive tried. The letter
// written to, or 0 when no drive took it. No other drive's file is touched.
char16_t WriteHandoffFile(RecoveryHandoff record);

// How far ahead of the reader's clock a record may be dated (a PE clock in
// another time zone): one dated later takes no part.
inline constexpr int64_t kHandoffFutureSeconds = 90000;

// Reads "QVNDR.inf" on every fixed drive C: to Z: (no sharing). A file that
// an administrator cannot be known to have written (IsAdministratorFile:
// another owner, or writable by others) is left in place, unused. A file
// that gives the record's first 5928 bytes (a longer one too) is deleted
// after the read; a shorter one stays. Of the records read, one dated more
// than kHandoffFutureSeconds after |now| takes no part; the one with the
// largest Time (unsigned; on equal times the earlier letter) is returned,
// nullopt when none (a Time of 0 never wins).
[[nodiscard]] std::optional<RecoveryHandoff> ReadHandoffFiles(int64_t now);

// Whether a record tells where the store is: its Time (unsigned, in 64
// bits) plus kHandoffFreshSeconds is later than |now|.
[[nodiscard]] bool IsHandoffFresh(const RecoveryHandoff& record, int64_t now);

}  // namespace qvn
