#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "cipher/des_cipher.h"
#include "platform/text.h"

namespace qvn {
namespace {

std::array<uint8_t, 8> ToBytes(uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  platform::StoreBigEndian64(bytes.data(), value);
  return bytes;
}

uint64_t Encipher(uint64_t key, uint64_t plain) {
  LoadKeyBuffer(ToBytes(key));
  std::array<uint8_t, 8> bytes = ToBytes(plain);
  std::array<int32_t, 64> bits{};
  BytesToBits(bytes, bits);
  DesEncrypt(bits);
  BitsToBytes(bits, bytes);
  return platform::LoadBigEndian64(bytes.data());
}

uint64_t Decipher(uint64_t key, uint64_t cipher) {
  LoadKeyBuffer(ToBytes(key));
  std::array<uint8_t, 8> bytes = ToBytes(cipher);
  DesDecryptBlock(bytes);
  return platform::LoadBigEndian64(bytes.data());
}

// The cipher state is process-wide: every test starts and ends on the
// system's variant with a cleared key buffer.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { CipherProcessState() = CipherState{}; }
  void TearDown() override { CipherProcessState() = CipherState{}; }
  static void UseVariant(CipherVariant variant) { CipherProcessState().variant = variant; }

  std::mt19937_64 random_{20240611};
};

TEST_F(CipherTest, BitOrderIsMostSignificantFirst) {
  const std::array<uint8_t, 8> bytes = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01};
  std::array<int32_t, 64> bits{};
  BytesToBits(bytes, bits);
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bits[i], (i == 0 || i == 49 || i == 63) ? 1 : 0);
  }
  std::array<uint8_t, 8> back{};
  BitsToBytes(bits, back);
  EXPECT_EQ(back, bytes);
}

// With the rotating key schedule and the FIPS 46 boxes the same code must be
// DES: the published known answers (FIPS 46 worked example, the variable
// plaintext, variable key, permutation and substitution tables of NBS SP
// 500-20) prove every table the system's cipher shares with it.
TEST_F(CipherTest, StandardVariantReproducesPublishedDesKnownAnswers) {
  struct Case {
    uint64_t key, plain, cipher;
  };
  const Case cases[] = {
      {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
      {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
      {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
      {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
      {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
      {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
      {0x0101010101010102, 0x0000000000000000, 0x869EFD7F9F265A09},
      {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
      {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
      {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
  };
  UseVariant(CipherVariant::kStandardDes);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.key << " " << c.plain);
    EXPECT_EQ(Encipher(c.key, c.plain), c.cipher);
    EXPECT_EQ(Decipher(c.key, c.cipher), c.plain);
  }
}

TEST_F(CipherTest, SystemVariantDiffersFromDesForAlmostEveryBlock) {
  constexpr int kBlocks = 500;
  int same = 0;
  for (int i = 0; i < kBlocks; ++i) {
    const uint64_t key = random_();
    const uint64_t plain = random_();
    UseVariant(CipherVariant::kStandardDes);
    const uint64_t standard = Encipher(key, plain);
    UseVariant(CipherVariant::kSystem);
    same += Encipher(key, plain) == standard;
  }
  EXPECT_LE(same, kBlocks / 100);
  // The worked example of FIPS 46 is no answer for this cipher.
  EXPECT_NE(Encipher(0x133457799BBCDFF1, 0x0123456789ABCDEF), 0x85E813540F0AB405u);
}

// Over all 64 inputs of each box, the system's boxes differ from FIPS 46 in
// exactly one entry, and it is in the eighth box.
TEST_F(CipherTest, SystemBoxesDifferInOneEntryOfTheEighthBox) {
  auto substitute = [](CipherVariant variant, int box, int entry) {
    CipherProcessState().variant = variant;
    const int row = entry / 16;
    const int column = entry % 16;
    std::array<int32_t, 48> in{};
    int32_t* b = in.data() + 6 * box;
    b[0] = row >> 1;
    b[5] = row & 1;
    for (int i = 0; i < 4; ++i) b[1 + i] = (column >> (3 - i)) & 1;
    std::array<int32_t, 32> out{};
    DesSubstitute(in, out);
    int value = 0;
    for (int i = 0; i < 4; ++i) value = value * 2 + out[4 * box + i];
    return value;
  };
  int differing = 0;
  for (int box = 0; box < 8; ++box) {
    for (int entry = 0; entry < 64; ++entry) {
      if (substitute(CipherVariant::kSystem, box, entry) !=
          substitute(CipherVariant::kStandardDes, box, entry)) {
        ++differing;
        EXPECT_EQ(box, 7) << "entry " << entry;
      }
    }
  }
  EXPECT_EQ(differing, 1);
}

TEST_F(CipherTest, DecipherInvertsEncipherForRandomKeysAndBlocks) {
  for (CipherVariant variant : {CipherVariant::kSystem, CipherVariant::kStandardDes}) {
    UseVariant(variant);
    for (int i = 0; i < 1000; ++i) {
      const uint64_t key = random_();
      const uint64_t plain = random_();
      const uint64_t cipher = Encipher(key, plain);
      SCOPED_TRACE(::testing::Message() << static_cast<int>(variant) << std::hex << " key " << key
                                        << " plain " << plain);
      ASSERT_NE(cipher, plain);
      ASSERT_EQ(Decipher(key, cipher), plain);
    }
  }
}

// Zero fill: after the 28 shifts both halves are zero, so K16 is zero for
// every key, and K15 depends only on the last entry of each half (at most
// four different subkeys).
TEST_F(CipherTest, ZeroFillEmptiesTheLastSubkeys) {
  std::set<std::array<int32_t, 48>> k14, k15;
  for (int i = 0; i < 200; ++i) {
    LoadKeyBuffer(ToBytes(random_()));
    DesKeySchedule();
    const auto& subkeys = CipherProcessState().subkeys;
    ASSERT_TRUE(
        std::all_of(subkeys[15].begin(), subkeys[15].end(), [](int32_t b) { return b == 0; }));
    k15.insert(subkeys[14]);
    k14.insert(subkeys[13]);
  }
  EXPECT_LE(k15.size(), 4u);
  EXPECT_GT(k14.size(), 4u);

  UseVariant(CipherVariant::kStandardDes);
  LoadKeyBuffer(ToBytes(0x133457799BBCDFF1));
  DesKeySchedule();
  const auto& k16 = CipherProcessState().subkeys[15];
  EXPECT_FALSE(std::all_of(k16.begin(), k16.end(), [](int32_t b) { return b == 0; }));
}

TEST_F(CipherTest, KeysDifferingOnlyInLowBitsGiveIdenticalResults) {
  for (int i = 0; i < 20; ++i) {
    const uint64_t key = random_() & 0xFEFEFEFEFEFEFEFE;
    const uint64_t plain = random_();
    const uint64_t reference = Encipher(key, plain);
    for (uint64_t low_bits : {0x0000000000000001ull, 0x0100000000000000ull, 0x0101010101010101ull,
                              random_() & 0x0101010101010101ull}) {
      SCOPED_TRACE(::testing::Message() << std::hex << key << " ^ " << low_bits);
      EXPECT_EQ(Encipher(key ^ low_bits, plain), reference);
    }
  }
}

TEST_F(CipherTest, BuildKeyIsSevenDigitsAndAZeroByte) {
  const auto key = CipherKey();
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(key[i] >= '0' && key[i] <= '9') << i;
  }
  EXPECT_EQ(key[7], 0);
}

std::array<uint8_t, kPasswordBufferBytes> PasswordBuffer(size_t chars) {
  std::array<uint8_t, kPasswordBufferBytes> buffer{};
  for (size_t i = 0; i < chars; ++i) {
    platform::StoreLittleEndian16(&buffer[2 * i], static_cast<uint16_t>(u'a' + i % 26));
  }
  return buffer;
}

// The stopping rule: ceil(n/4) blocks for n characters; the blocks behind
// stay zero, so deciphering stops at the same place.
TEST_F(CipherTest, PasswordBufferProcessesBlocksUpToTheFirstZeroBlock) {
  for (size_t chars : {0, 1, 3, 4, 5, 8, 9, 124, 127}) {
    SCOPED_TRACE(chars);
    const int expected_blocks = static_cast<int>((chars + 3) / 4);
    const auto plain = PasswordBuffer(chars);
    auto buffer = plain;
    LoadKeyBuffer(ToBytes(0x1122334455667788));  // replaced by the build key
    EXPECT_EQ(EncipherPassword(buffer), expected_blocks);
    EXPECT_TRUE(std::equal(CipherKey().begin(), CipherKey().end(),
                           CipherProcessState().key_buffer.begin()));
    for (int block = 0; block < 32; ++block) {
      const bool zero = std::all_of(buffer.begin() + 8 * block, buffer.begin() + 8 * block + 8,
                                    [](uint8_t b) { return b == 0; });
      EXPECT_EQ(zero, block >= expected_blocks) << "block " << block;
      if (block < expected_blocks) {
        EXPECT_FALSE(std::equal(buffer.begin() + 8 * block, buffer.begin() + 8 * block + 8,
                                plain.begin() + 8 * block))
            << "block " << block << " left plain";
      }
    }
    LoadKeyBuffer(ToBytes(0x1122334455667788));
    EXPECT_EQ(DecipherPassword(buffer), expected_blocks);
    EXPECT_EQ(buffer, plain);
  }
}

TEST_F(CipherTest, FullPasswordBufferProcessesAll32Blocks) {
  // 127 characters: the last block holds three of them and the terminator.
  auto buffer = PasswordBuffer(127);
  EXPECT_NE(buffer[250], 0);
  EXPECT_EQ(buffer[254], 0);
  EXPECT_EQ(buffer[255], 0);
  EXPECT_EQ(EncipherPassword(buffer), 32);
  EXPECT_EQ(DecipherPassword(buffer), 32);
  EXPECT_EQ(buffer, PasswordBuffer(127));

  // Even a buffer with no zero block at all stops at its end.
  std::array<uint8_t, kPasswordBufferBytes> full;
  full.fill(0xA5);
  EXPECT_EQ(EncipherPassword(full), 32);
}

TEST_F(CipherTest, EnciphersBlocksIndependently) {
  // The same 8 bytes give the same stored block wherever they stand: no chaining.
  std::array<uint8_t, kPasswordBufferBytes> buffer{};
  for (size_t i = 0; i < 24; ++i) buffer[i] = static_cast<uint8_t>("abcdefgh"[i % 8]);
  EXPECT_EQ(EncipherPassword(buffer), 3);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 8, buffer.begin() + 8));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 8, buffer.begin() + 16));
}

}  // namespace
}  // namespace qvn
