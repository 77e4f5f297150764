/*
 * Checks the text and byte helpers against literal expectations: bounded copying, Windows-style
 * formatting, wildcard matching, control-character escaping, UTF-8 conversion and byte-order
 * codecs. The tests share no state and need no host, so they can run in any order. Those driven by
 * a table put a SCOPED_TRACE around each row, so a failure names the input that caused it.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(CopyTruncatedTest, Edges) {
  struct Case {
    size_t buffer;
    std::u16string source;
    // Caps the characters copied, on top of the buffer's own size and without counting the
    // terminator: limit 3 turns abcdef into abc even in a buffer of 10.
    size_t limit;
    std::u16string expected;
  };
  const Case cases[] = {
      {4, u"abc", SIZE_MAX, u"abc"},       // exactly fits with the terminator
      {4, u"abcd", SIZE_MAX, u"abc"},      // one too long: cut, still terminated
      {1, u"abc", SIZE_MAX, u""},          // room for the terminator only
      {10, u"abcdef", 3, u"abc"},          // limit below the buffer
      {10, std::u16string(u"ab\0cd", 5), SIZE_MAX, u"ab"},  // stops at an inner zero
      {10, u"", SIZE_MAX, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.source) + " into " + std::to_string(c.buffer));
    std::u16string buffer(c.buffer + 1, u'#');  // one guard unit past the buffer
    const size_t n = CopyTruncated(std::span<char16_t>(buffer.data(), c.buffer), c.source, c.limit);
    EXPECT_EQ(n, c.expected.size());
    // Reading up to the first zero also proves that the terminator was written; without it the #
    // fill would show up in the string.
    EXPECT_EQ(std::u16string(buffer.data()), c.expected);
    EXPECT_EQ(buffer[c.buffer], u'#') << "wrote past the buffer";
  }
  // With no room even for the terminator, there is nothing to write and the count is 0.
  EXPECT_EQ(CopyTruncated(std::span<char16_t>(), u"abc"), 0u);
}

TEST(FormatTest, WindowsRules) {
  // Three spaces stand before the 9: two from the pattern and one of padding from %2u.
  EXPECT_EQ(Format(u"%4u/%2u/%2u  %2u:%2u:%2u", 2026, 12, 6, 9, 5, 3), u"2026/12/ 6   9: 5: 3");
  EXPECT_EQ(Format(u"%s: %d", u"CreateVHDHandle", -3), u"CreateVHDHandle: -3");
  EXPECT_EQ(Format(u"%s", std::u16string(u"wide")), u"wide");
  EXPECT_EQ(Format(u"%hs", "narrow"), u"narrow");
  EXPECT_EQ(Format(u"%u", -1), u"4294967295");  // a 32-bit value, as %u prints it
  EXPECT_EQ(Format(u"%I64d %lld", int64_t{-5000000000}, int64_t{7}), u"-5000000000 7");
  // The zero-padded width counts the sign, so -7 in four places is -007.
  EXPECT_EQ(Format(u"%08X|%-4d|%04d", 0xBEEFu, 7, -7), u"0000BEEF|7   |-007");
  EXPECT_EQ(Format(u"%c%c", u'A', 66), u"AB");
  EXPECT_EQ(Format(u"100%% %d.%d GB", 3, 5), u"100% 3.5 GB");
  EXPECT_EQ(Format(u"%s and %s", u"one"), u"one and ");  // missing argument: nothing
  EXPECT_EQ(Format(u"%.2s", u"abcdef"), u"ab");
}

TEST(WildcardMatchTest, Table) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  };
  // Case is ignored, ? takes one character and not two, and *.* accepts a name without a dot, as
  // Windows does.
  const Case cases[] = {
      {u"*", u"anything", true},         {u"*.qvn", u"C.QVN", true},
      {u"*.qvn", u"C.qvn.new", false},   {u"*.qvn*", u"C.qvn.new", true},
      {u"Backup *", u"Backup 2026-12-26 101500", true},
      {u"Backup *", u"Custom - x", false}, {u"?.qvn", u"CD.qvn", false},
      {u"?.qvn", u"D.qvn", true},        {u"*.*", u"noext", true},
      {u"*.*", u"a.b", true},            {u"a*b*c", u"aXXbYYc", true},
      {u"a*b*c", u"aXXbYY", false},      {u"", u"", true},
      {u"", u"x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.pattern) + " ~ " + ToUtf8(c.name));
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match);
  }
}

// Both forms escape the same characters the same way; ordinary text, paths
// with their backslashes included, comes through unchanged.
TEST(EscapeControlCharactersTest, OnlyControlsAndLineSeparatorsChange) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"D:\\QVNImageBackup\\Custom - Sauvegarde \u00e9t\u00e9 \u6f22 \U0001F600",
       u"D:\\QVNImageBackup\\Custom - Sauvegarde \u00e9t\u00e9 \u6f22 \U0001F600"},
      {u"a\r\nb", u"a\\x0D\\x0Ab"},
      {u"tab\there", u"tab\\x09here"},
      {std::u16string(u"nul\0.", 5), u"nul\\x00."},
      {u"\x1b[2J\x7f", u"\\x1B[2J\\x7F"},
      {u"next\u0085line", u"next\\x85line"},
      {u"\u2028\u2029", u"\\u2028\\u2029"},
      {u"", u""},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(ToUtf8(escaped));
    EXPECT_EQ(EscapeControlCharacters(text), escaped);
    // The byte form has to decode what it reads: U+0085 is the two bytes C2 85 in UTF-8, but still
    // comes out as the single escape \x85.
    EXPECT_EQ(EscapeControlCharacters(ToUtf8(text)), ToUtf8(escaped));
  }
  // The byte form leaves invalid UTF-8 as it is.
  EXPECT_EQ(EscapeControlCharacters(std::string("\xC2\n\xE2\x80")), "\xC2\\x0A\xE2\x80");
}

TEST(Utf8Test, RoundTripAndInvalid) {
  const std::u16string text = u"Sauvegarde \u00e9t\u00e9 \u6f22 \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(FromUtf8("\xff"), u"\xFFFD");
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_TRUE(EqualsIgnoreCase(u"Software\\Quorvane", u"SOFTWARE\\quorvane"));
  EXPECT_LT(CompareIgnoreCase(u"abc", u"ABD"), 0);
}

TEST(EndianTest, Codecs) {
  uint8_t b[8];
  StoreBigEndian64(b, 0x0102030405060708ULL);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(LoadBigEndian64(b), 0x0102030405060708ULL);
  // The buffer starts 01 02 03 04, so the little-endian reader takes 04 as its highest byte.
  EXPECT_EQ(LoadLittleEndian32(b), 0x04030201u);
  StoreLittleEndian16(b, 0xABCD);
  EXPECT_EQ(LoadBigEndian16(b), 0xCDAB);
}

}  // namespace
}  // namespace platform
