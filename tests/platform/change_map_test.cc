// The filter's change map: bit layout, the cut that loses no write, and the
// map file with its trust rules.
#include "platform/change_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace {

using platform::ChangeMap;
using platform::ChangeMapBytes;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kG = platform::kFilterGranularity;

// The set bits of a map, as piece numbers.
std::vector<int64_t> Pieces(const std::vector<uint8_t>& map) {
  std::vector<int64_t> pieces;
  for (size_t j = 0; j < map.size(); ++j) {
    for (int i = 0; i < 8; ++i) {
      // Bytes are walked upward and bits from the least significant one, so the numbers come out
      // ascending and can be compared with a sorted list. Byte 1 holding 0x02 gives 1 * 8 + 1 = 9.
      if ((map[j] >> i) & 1) pieces.push_back(static_cast<int64_t>(j) * 8 + i);
    }
  }
  return pieces;
}

// The map is larger than one bit per piece needs: 4 MiB - 1 is added to the length before a
// division that rounds down. For 64 MiB in 4096-byte pieces that is 2048 + 127 = 2175 bytes. A
// length of 0 is a case of its own: the formula would give 127, but the size must be 0.
TEST(ChangeMapTest, SizeCoversTheVolumeRoundedToBlocks) {
  struct Case {
    int64_t length;
    uint32_t granularity;
    size_t bytes;
  } cases[] = {
      {64 * kMiB, 4096, (64 * kMiB + 0x3FFFFF) / (4096 * 8)},
      {1, 4096, 128},  // (1 + 4 MiB - 1) / 32 KiB
      {2 * kMiB, 512, (2 * kMiB + 0x3FFFFF) / 4096},
      {10 * kMiB + 512, 65536, (10 * kMiB + 512 + 0x3FFFFF) / (65536 * 8)},
      {0, 4096, 0},
      // The largest length a map file can hold: the rounding must not wrap.
      {INT64_MAX, 4096, static_cast<size_t>((uint64_t{INT64_MAX} + 0x3FFFFF) / (4096 * 8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ChangeMapBytes(c.length, c.granularity), c.bytes);
    // Every byte of the volume has its bit.
    if (c.length > 0) {
      // Widened to unsigned 64 bits before multiplying: in the INT64_MAX case the bytes times 8
      // times 4096 pass 2^63.
      EXPECT_GE(uint64_t{c.bytes} * 8 * c.granularity, static_cast<uint64_t>(c.length));
    }
  }
}

// A piece counts as touched if one byte of it is written, so a run of four pieces that starts 100
// bytes into piece 3 ends in piece 7 and sets five bits. Each case gets a new map, so no earlier
// mark shows in its result.
TEST(ChangeMapTest, MarkSetsEveryPieceTouchedLeastSignificantBitFirst) {
  struct Case {
    const char* name;
    int64_t offset, length;
    std::vector<int64_t> pieces;
  } cases[] = {
      {"first byte", 0, 1, {0}},
      {"one whole piece", kG, kG, {1}},
      {"last byte of a piece", 2 * kG - 1, 1, {1}},
      {"across a boundary", 2 * kG - 1, 2, {1, 2}},
      {"ninth piece is bit 0 of byte 1", 8 * kG, 10, {8}},
      {"a long run", 3 * kG + 100, 4 * kG, {3, 4, 5, 6, 7}},
      {"clipped at the volume's end", 4 * kMiB - 10, 100, {1023}},
      {"past the end", 4 * kMiB, 10, {}},
      {"empty", 5 * kG, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeMap map(4 * kMiB);
    map.Mark(c.offset, c.length);
    EXPECT_EQ(Pieces(map.current()), c.pieces);
  }
  ChangeMap map(4 * kMiB);
  map.Mark(9 * kG, 1);
  EXPECT_EQ(map.current()[1], 0x02);  // piece 9: byte 1, bit 1
}

// Cut passes the marks to the handed-out side and leaves the current side empty; Finish then
// clears the handed-out side alone. Piece 5, marked between the two calls, therefore survives
// Finish and comes out of the next Cut, while piece 0 is gone.
TEST(ChangeMapTest, CutHandsOutAndStartsAfreshFinishDropsOnlyWhatWasHandedOut) {
  ChangeMap map(8 * kMiB);
  map.Mark(0, 1);
  std::vector<uint8_t> first = map.Cut();
  EXPECT_EQ(Pieces(first), (std::vector<int64_t>{0}));
  EXPECT_TRUE(Pieces(map.current()).empty());

  // Written while the image is made: not in the image, kept for the next.
  map.Mark(5 * kG, 1);
  map.Finish();
  EXPECT_TRUE(map.handed_out().empty());
  EXPECT_EQ(Pieces(map.Cut()), (std::vector<int64_t>{5}));
  map.Finish();
  EXPECT_TRUE(Pieces(map.Cut()).empty());
}

// Without Finish, a Cut joins the new marks to those handed out before: {1}, then {1, 7}, then {1,
// 2, 7}. The one Finish at the end drops all three.
TEST(ChangeMapTest, CutWithoutFinishHandsOutTheEarlierMapAgain) {
  ChangeMap map(8 * kMiB);
  map.Mark(kG, 1);
  map.Cut();  // the image fails: no Finish
  map.Mark(7 * kG, 1);
  EXPECT_EQ(Pieces(map.Cut()), (std::vector<int64_t>{1, 7}));
  map.Mark(2 * kG, 1);
  EXPECT_EQ(Pieces(map.Cut()), (std::vector<int64_t>{1, 2, 7}));
  map.Finish();
  EXPECT_TRUE(Pieces(map.Cut()).empty());
}

platform::MapFileRecord SampleRecord() {
  platform::MapFileRecord r;
  r.backing = "/srv/disk.img";
  r.offset = 1 * kMiB;
  r.length = 16 * kMiB;
  r.trusted = true;
  r.current.assign(ChangeMapBytes(r.length), 0);
  r.current[3] = 0x81;
  r.handed_out.assign(r.current.size(), 0);
  r.handed_out[0] = 0x10;
  return r;
}

TEST(ChangeMapTest, MapFileRoundTripsAndRefusesDamage) {
  const platform::MapFileRecord r = SampleRecord();
  const std::vector<uint8_t> bytes = platform::StoreMapFile(r);
  // The size leaves room for the header, the path without a terminator and two equal maps, and for
  // nothing else.
  ASSERT_EQ(bytes.size(), platform::kMapFileHeaderSize + r.backing.size() + 2 * r.current.size());
  auto back = platform::ParseMapFile(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->backing, r.backing);
  EXPECT_EQ(back->offset, r.offset);
  EXPECT_EQ(back->length, r.length);
  EXPECT_EQ(back->granularity, r.granularity);
  EXPECT_TRUE(back->trusted);
  EXPECT_EQ(back->current, r.current);
  EXPECT_EQ(back->handed_out, r.handed_out);

  // With no map handed out, the vector must read back empty and not as a map of zeros.
  platform::MapFileRecord none = r;
  none.handed_out.clear();
  none.trusted = false;
  auto plain = platform::ParseMapFile(platform::StoreMapFile(none));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->handed_out.empty());
  EXPECT_FALSE(plain->trusted);

  // Each entry replaces one byte. Byte 26 is the third byte of the length, which starts at 24: 16
  // MiB grows by 0x7F0000, so the stored map size no longer fits it.
  struct Damage {
    const char* name;
    size_t at;
    uint8_t value;
  } damages[] = {
      {"magic", 0, 'X'},
      {"granularity not a power of two", 8, 3},
      {"length that does not fit the map size", 26, 0x7F},
      {"map size", 32, 0x55},
      {"path size", 36, 0x40},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> broken = bytes;
    broken[d.at] = d.value;
    EXPECT_FALSE(platform::ParseMapFile(broken).has_value());
  }
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(platform::ParseMapFile(cut).has_value());

  // Lengths near 2^63 and beyond (negative as stored) are refused without
  // overflowing on the way (the debug preset's sanitizer watches this).
  for (uint64_t length : {uint64_t{INT64_MAX}, uint64_t{INT64_MAX} - 0x1FFFFF, ~uint64_t{0}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> huge = bytes;
    // INT64_MAX - 0x1FFFFF is itself a valid positive number, but adding the 4 MiB - 1 of the size
    // rounding takes it past INT64_MAX. All ones reads as -1.
    platform::StoreLittleEndian64(huge.data() + 24, length);
    EXPECT_FALSE(platform::ParseMapFile(huge).has_value());
  }
}

TEST(ChangeMapTest, LoadTrustsOnlyACleanlySavedMapOfTheSameVolume) {
  qvn::test::TempHost host(false);
  const std::string folder = host.root() + "/maps";
  std::filesystem::create_directories(folder);
  const platform::VolumeIdentity identity{"/srv/c.img", 0, 16 * kMiB};

  platform::LoadedMap fresh = platform::LoadVolumeMap(folder, u'C', identity);
  EXPECT_FALSE(fresh.trusted) << "a volume never served has no history";
  EXPECT_EQ(fresh.map.size(), ChangeMapBytes(identity.length));

  // The saved map has both sides filled: piece 3 is handed out and not finished, piece 9 is
  // current.
  ChangeMap map(identity.length);
  map.Mark(3 * kG, 1);
  map.Cut();
  map.Mark(9 * kG, 1);
  // The marker is set first so that the check below shows that saving removes it.
  ASSERT_TRUE(platform::MarkVolumeMapDirty(folder, u'C'));
  ASSERT_TRUE(platform::SaveVolumeMap(folder, u'C', identity, map, true));
  EXPECT_FALSE(std::filesystem::exists(folder + "/C.dirty"));

  platform::LoadedMap clean = platform::LoadVolumeMap(folder, u'C', identity);
  EXPECT_TRUE(clean.trusted) << clean.reason;
  EXPECT_EQ(Pieces(clean.map.current()), (std::vector<int64_t>{9}));
  EXPECT_EQ(Pieces(clean.map.handed_out()), (std::vector<int64_t>{3}));

  // Each case changes one field of the identity, and one is enough to lose the trust and get an
  // empty map.
  struct Case {
    const char* name;
    platform::VolumeIdentity identity;
  } others[] = {
      {"another backing", {"/srv/d.img", 0, 16 * kMiB}},
      {"another offset", {"/srv/c.img", 512, 16 * kMiB}},
      {"another length", {"/srv/c.img", 0, 32 * kMiB}},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    platform::LoadedMap other = platform::LoadVolumeMap(folder, u'C', c.identity);
    EXPECT_FALSE(other.trusted);
    EXPECT_TRUE(Pieces(other.map.current()).empty());
  }

  // Served again, then a crash: the marker stays and the kept map is not used.
  ASSERT_TRUE(platform::MarkVolumeMapDirty(folder, u'C'));
  // The identity is the one that loaded as trusted before; the marker alone makes the difference,
  // and both sides come back empty.
  platform::LoadedMap crashed = platform::LoadVolumeMap(folder, u'C', identity);
  EXPECT_FALSE(crashed.trusted);
  EXPECT_TRUE(Pieces(crashed.map.current()).empty());
  EXPECT_TRUE(crashed.map.handed_out().empty());
}

}  // namespace
