// The credential cipher: a 64-bit block cipher with the structure of DES
// (FIPS 46) that enciphers the stored passwords of the settings.
//
// It departs from FIPS 46 in two points, and every stored password depends on
// both: the key schedule shifts the key halves with zero fill instead of
// rotating them (so K16 is all zero for every key), and one entry of the
// eighth substitution box holds a value of its own. A library DES cannot stand
// in for it. Blocks are enciphered one at a time, with no chaining.
//
// Every step works on bit arrays: one bit (0 or 1) per int32_t entry, entry 0
// the most significant bit of byte 0. The key buffer, the subkey table and the
// current subkey are process-wide and unguarded (CipherProcessState), so the
// cipher must not run on two threads of one process at once.
//
// The same source builds two libraries: qvn_cipher_full (both directions, for
// the desktop client) and qvn_cipher_decipher (without the enciphering side,
// for the engine library and the recovery client). The enciphering
// declarations exist only where QVN_CIPHER_ENCIPHER is defined. The key and
// the changed entry of the eighth box are build settings (QVN_CIPHER_KEY,
// QVN_CIPHER_SBOX8_INDEX, QVN_CIPHER_SBOX8_VALUE), identical in every
// deliverable; see doc/cipher.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qvn {

inline constexpr size_t kCipherKeyBytes = 8;
inline constexpr size_t kCipherBlockBytes = 8;
inline constexpr size_t kPasswordBufferBytes = 256;
inline constexpr size_t kPasswordBlocks = kPasswordBufferBytes / kCipherBlockBytes;  // 32

using BitBlock = std::span<int32_t, 64>;
using ConstBitBlock = std::span<const int32_t, 64>;

// Which cipher the process runs. Only tests choose kStandardDes (rotating key
// schedule, the FIPS 46 eighth box), to prove the tables against the
// standard's published known answers.
enum class CipherVariant : uint32_t { kSystem = 0, kStandardDes = 1 };

// The cipher's process-wide state, kept in one place.
struct CipherState {
  // Every caller stores the key here before it processes a password buffer;
  // the key schedule reads it at the start of every block.
  std::array<uint8_t, kCipherKeyBytes> key_buffer{};
  // K1..K16 at [0..15], recomputed from the key buffer for every block.
  std::array<std::array<int32_t, 48>, 16> subkeys{};
  // The subkey of the iteration in progress; DesFeistel reads it.
  std::array<int32_t, 48> current_subkey{};
  CipherVariant variant = CipherVariant::kSystem;
};

// The process's cipher state.
[[nodiscard]] CipherState& CipherProcessState();

// The build's key: seven decimal digits (ASCII) and a zero byte.
[[nodiscard]] std::span<const uint8_t, kCipherKeyBytes> CipherKey();
// Stores the build's key into the key buffer.
void StoreCipherKey();
// Stores |key| into the key buffer (tests and tools; product code uses
// StoreCipherKey).
void LoadKeyBuffer(std::span<const uint8_t, kCipherKeyBytes> key);

// 8 bytes to 64 bits, most significant bit of each byte first.
void BytesToBits(std::span<const uint8_t, 8> bytes, BitBlock bits);
// The inverse of BytesToBits.
void BitsToBytes(ConstBitBlock bits, std::span<uint8_t, 8> bytes);

// Fills the subkey table K1..K16 from the key buffer.
void DesKeySchedule();
#ifdef QVN_CIPHER_ENCIPHER
// Enciphers one block in place (runs DesKeySchedule first). There is no
// byte-level enciphering operation: callers run BytesToBits, DesEncrypt and
// BitsToBytes themselves.
void DesEncrypt(BitBlock block);
#endif
// Deciphers one block in place (runs DesKeySchedule first).
void DesDecrypt(BitBlock block);
// Deciphers 8 bytes in place: BytesToBits, DesDecrypt, BitsToBytes.
void DesDecryptBlock(std::span<uint8_t, 8> bytes);

// The steps, exposed for tests.
void DesPermuteChoice1(ConstBitBlock key_bits, std::span<int32_t, 56> out);
// PC-2 of the halves C and D (|cd|) into subkey K|n| (1..16) of the table.
void DesPermuteChoice2(int n, std::span<const int32_t, 56> cd);
void DesInitialPermutation(ConstBitBlock in, BitBlock out);
void DesFinalPermutation(ConstBitBlock in, BitBlock out);
// T[32..63] := S[0..31] xor DesFeistel(S[32..63]); T[0..31] is left alone.
void DesHalfRound(ConstBitBlock s, BitBlock t);
// The cipher function f of |in| with the current subkey.
void DesFeistel(std::span<const int32_t, 32> in, std::span<int32_t, 32> out);
void DesExpand(std::span<const int32_t, 32> in, std::span<int32_t, 48> out);
void DesSubstitute(std::span<const int32_t, 48> in, std::span<int32_t, 32> out);
void DesPermuteP(std::span<const int32_t, 32> in, std::span<int32_t, 32> out);

// Password buffers: the password's UTF-16 text with its terminator, zero bytes
// behind it, 32 blocks of 8 bytes. Both directions store the build's key into
// the key buffer, then process the blocks at offsets 0, 8, ..., 248 in turn,
// stopping before the first block whose 8 bytes are all zero. They return the
// number of blocks processed (0 for an empty password, ceil(n/4) for n
// characters).
#ifdef QVN_CIPHER_ENCIPHER
int EncipherPassword(std::span<uint8_t, kPasswordBufferBytes> buffer);
#endif
int DecipherPassword(std::span<uint8_t, kPasswordBufferBytes> buffer);

}  // namespace qvn
