// UTF-16 text helpers: the system's strings are char16_t throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// Conversions at the Linux boundary. Invalid sequences become U+FFFD.
[[nodiscard]] std::string ToUtf8(std::u16string_view text);
[[nodiscard]] std::u16string FromUtf8(std::string_view text);

// Length of a zero-terminated UTF-16 string; 0 for a null pointer.
[[nodiscard]] size_t StrLen(const char16_t* text);
// Length of |text| up to its first zero unit, reading at most |bound| units.
[[nodiscard]] size_t StrLenBounded(const char16_t* text, size_t bound);

// The one truncating copy behind every fixed-size buffer: copies at most
// dst.size() - 1 units of |src| (stopping at a zero unit in it), zero-terminates
// and returns the number of units copied. |limit|, when given, cuts the copy to
// that many units even if the buffer is larger. An empty |dst| gets nothing.
size_t CopyTruncated(std::span<char16_t> dst, std::u16string_view src,
                     size_t limit = static_cast<size_t>(-1));

// Case rules of Windows names (ASCII and Latin-1 letters fold; enough for
// registry keys, INI sections, file names the system produces).
[[nodiscard]] char16_t FoldCase(char16_t c);
[[nodiscard]] bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
[[nodiscard]] int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
[[nodiscard]] std::u16string ToUpper(std::u16string_view text);
[[nodiscard]] std::u16string ToLower(std::u16string_view text);

// Text from outside (a name, a command line) made safe for a one-line log
// record: every control character (C0, DEL, C1) becomes "\xHH" and the Unicode
// line and paragraph separators "\u2028" and "\u2029"; all else stays, so
// ordinary text is unchanged. The UTF-8 form works on bytes and leaves
// invalid sequences as they are.
[[nodiscard]] std::u16string EscapeControlCharacters(std::u16string_view text);
[[nodiscard]] std::string EscapeControlCharacters(std::string_view utf8);

// Wildcard match of a Windows pattern ('*' any run, '?' one unit) without
// regard to case, as FindFirstFile matches names.
[[nodiscard]] bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

// One argument of Format: integers, UTF-16 strings (%s), UTF-8 strings (%hs).
using FormatArg = std::variant<int64_t, uint64_t, const char16_t*, std::u16string_view,
                               const char*, double>;

// printf-style formatting with the platform's wide rules: %s a UTF-16 string,
// %hs a narrow one, %c a unit, %d %i %u %x %X integers (l, ll, I64 accepted and
// ignored: arguments are already 64-bit), %f; flags '-', '0', width, precision;
// %% a percent sign. A missing argument formats as nothing.
[[nodiscard]] std::u16string FormatV(std::u16string_view format, std::span<const FormatArg> args);

template <typename T>
FormatArg ToFormatArg(const T& value) {
  if constexpr (std::is_same_v<T, std::u16string>) {
    return FormatArg(std::u16string_view(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return FormatArg(value.c_str());
  } else if constexpr (std::is_convertible_v<T, const char16_t*>) {
    return FormatArg(static_cast<const char16_t*>(value));
  } else if constexpr (std::is_convertible_v<T, const char*> && !std::is_arithmetic_v<T>) {
    return FormatArg(static_cast<const char*>(value));
  } else if constexpr (std::is_same_v<T, std::u16string_view>) {
    return FormatArg(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatArg(static_cast<double>(value));
  } else if constexpr (std::is_enum_v<T>) {
    return FormatArg(static_cast<int64_t>(value));
  } else if constexpr (std::is_signed_v<T>) {
    return FormatArg(static_cast<int64_t>(value));
  } else {
    return FormatArg(static_cast<uint64_t>(value));
  }
}

template <typename... Args>
[[nodiscard]] std::u16string Format(std::u16string_view format, const Args&... args) {
  const FormatArg list[] = {ToFormatArg(args)..., FormatArg(int64_t{0})};
  return FormatV(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Little-endian and big-endian codecs for on-disk layouts.
[[nodiscard]] inline uint16_t LoadLittleEndian16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline uint32_t LoadLittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
[[nodiscard]] inline uint64_t LoadLittleEndian64(const uint8_t* p) {
  return uint64_t{LoadLittleEndian32(p)} | (uint64_t{LoadLittleEndian32(p + 4)} << 32);
}
inline void StoreLittleEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLittleEndian32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLittleEndian64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
[[nodiscard]] inline uint16_t LoadBigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
[[nodiscard]] inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
[[nodiscard]] inline uint64_t LoadBigEndian64(const uint8_t* p) {
  return (uint64_t{LoadBigEndian32(p)} << 32) | uint64_t{LoadBigEndian32(p + 4)};
}
inline void StoreBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBigEndian32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreBigEndian64(uint8_t* p, uint64_t v) {
  StoreBigEndian32(p, static_cast<uint32_t>(v >> 32));
  StoreBigEndian32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace platform
