/*
 * Converts text between UTF-8 and UTF-16, compares and folds it, escapes it for logs, matches
 * wildcards and formats messages. Case-insensitive comparison, upper-casing and wildcard matching
 * all go through one folding function, so they agree on which letters are equal. The formatter
 * parses each conversion, reads the argument by its stored type through small converters, and
 * sends the result through a shared padding routine. Nothing is kept between calls, so they need
 * no particular order.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdio>

namespace platform {

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra increment skips the second unit. A surrogate without
    // its partner becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    // These defaults serve a byte that cannot start a sequence, such as a stray continuation byte:
    // one replacement character, one byte consumed.
    uint32_t c = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
    }
    if (n > 1) {
      if (i + n > text.size()) {
        // A sequence cut off by the end of the text gives up only its lead byte, so E2 82 at the
        // end yields two replacement characters, one for each byte.
        n = 1;
      } else {
        // The shift leaves just the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for
        // lengths 2, 3 and 4.
        c = b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
          const auto t = static_cast<uint8_t>(text[i + k]);
          if ((t & 0xC0) != 0x80) {
            c = 0xFFFD;
            // Only the bytes before the offending one are consumed, so that it is decoded afresh:
            // E2 41 42 becomes U+FFFD, "A", "B".
            n = k;
            break;
          }
          c = (c << 6) | (t & 0x3F);
        }
      }
    }
    i += n;
    // Values beyond 16 bits are split into a surrogate pair, ten bits in each half; 0x1F600
    // becomes D83D DE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else if (c > 0x10FFFF) {
      out.push_back(u'\xFFFD');
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

size_t StrLen(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

size_t StrLenBounded(const char16_t* text, size_t bound) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < bound && text[n] != 0) ++n;
  return n;
}

size_t CopyTruncated(std::span<char16_t> dst, std::u16string_view src, size_t limit) {
  // This must precede the minimum below, where dst.size() - 1 would wrap for an empty buffer.
  if (dst.empty()) return 0;
  size_t n = std::min({src.size(), dst.size() - 1, limit});
  const size_t zero = src.substr(0, n).find(u'\0');
  if (zero != std::u16string_view::npos) n = zero;
  std::copy_n(src.data(), n, dst.data());
  dst[n] = 0;
  return n;
}

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign, which would otherwise fold to the multiplication sign 0xD7. 0xFF
  // stays as it is because its capital lies outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  return CompareIgnoreCase(a, b) == 0;
}

// Orders by the folded unit values, not by any language's rules. As letters fold to capitals, "_"
// sorts after every ASCII letter; when one text is a prefix of the other, the shorter comes first.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

std::u16string ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 32);
  }
  return out;
}

namespace {

bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool IsLineSeparator(uint32_t c) { return c == 0x2028 || c == 0x2029; }

// "\xHH" for a control character, "\uHHHH" for a separator.
std::string EscapeOf(uint32_t c) {
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), IsLineSeparator(c) ? "\\u%04X" : "\\x%02X", c);
  return buffer;
}

}  // namespace

// A backslash already in the text is left alone, so the result is for reading and cannot be
// decoded back unambiguously.
std::u16string EscapeControlCharacters(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (IsControl(c) || IsLineSeparator(c)) {
      for (char e : EscapeOf(c)) out.push_back(static_cast<char16_t>(e));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeControlCharacters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    // Reading past the end gives 0, which fails the range tests below, so a truncated sequence is
    // copied unchanged.
    const auto next = [&](size_t k) {
      return i + k < utf8.size() ? static_cast<uint8_t>(utf8[i + k]) : uint8_t{0};
    };
    if (b < 0x20 || b == 0x7F) {
      out += EscapeOf(b);
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // U+0080..U+009F
      // After a C2 lead byte the continuation byte equals the code point, so C2 85 is written as
      // "\x85".
      out += EscapeOf(next(1));
      i += 1;
    } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += EscapeOf(0x2000u | (next(2) - 0x80u));  // U+2028, U+2029
      i += 2;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // Iterative match with back-tracking to the last '*'.
  size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      // The star first matches an empty run, and its position and the current name position are
      // remembered for a retry.
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      // On a mismatch the last star takes one more unit and matching resumes after it. For "a*bc"
      // and "abbc", "c" fails against the second "b", the star then absorbs the first "b", and the
      // rest matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  if (p == pattern.size()) return true;
  // A trailing ".*" also matches names without a dot ("*.*" is every name), as on Windows.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
      name.find(u'.') == std::u16string_view::npos) {
    // "*.*" against "README" is retried as "*". Each retry shortens the pattern by two units, so
    // the recursion ends.
    return WildcardMatch(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

namespace {

// Left alignment fills with spaces whatever |pad| is. Zeros go between a minus sign and the
// digits: "-42" in width 6 becomes "-00042".
void AppendPadded(std::u16string& out, std::u16string_view body, bool left, char16_t pad,
                  size_t width) {
  if (body.size() >= width) {
    out.append(body);
    return;
  }
  const size_t fill = width - body.size();
  if (left) {
    out.append(body);
    out.append(fill, u' ');
  } else if (pad == u'0' && !body.empty() && body[0] == u'-') {
    out.push_back(u'-');
    out.append(fill, u'0');
    out.append(body.substr(1));
  } else {
    out.append(fill, pad);
    out.append(body);
  }
}

// An argument holding a string counts as 0.
int64_t AsSigned(const FormatArg& a) {
  if (auto* v = std::get_if<int64_t>(&a)) return *v;
  if (auto* v = std::get_if<uint64_t>(&a)) return static_cast<int64_t>(*v);
  if (auto* v = std::get_if<double>(&a)) return static_cast<int64_t>(*v);
  return 0;
}

uint64_t AsUnsigned(const FormatArg& a, bool narrow32) {
  uint64_t v = 0;
  if (auto* s = std::get_if<int64_t>(&a)) v = static_cast<uint64_t>(*s);
  else if (auto* u = std::get_if<uint64_t>(&a)) v = *u;
  else if (auto* d = std::get_if<double>(&a)) v = static_cast<uint64_t>(*d);
  // Without a 64-bit size prefix a negative int prints as its 32-bit pattern, as %u does.
  if (narrow32 && std::holds_alternative<int64_t>(a) && std::get<int64_t>(a) < 0 &&
      std::get<int64_t>(a) >= INT32_MIN) {
    // Thus -1 prints as 4294967295 with %u but as 18446744073709551615 with %I64u. Values below
    // INT32_MIN and unsigned arguments keep all 64 bits.
    v &= 0xFFFFFFFFu;
  }
  return v;
}

// A null pointer prints as "(null)", whereas a numeric argument gives empty text.
std::u16string AsString(const FormatArg& a) {
  if (auto* v = std::get_if<const char16_t*>(&a)) return *v ? std::u16string(*v) : u"(null)";
  if (auto* v = std::get_if<std::u16string_view>(&a)) return std::u16string(*v);
  if (auto* v = std::get_if<const char*>(&a)) return *v ? FromUtf8(*v) : u"(null)";
  return {};
}

}  // namespace

std::u16string FormatV(std::u16string_view format, std::span<const FormatArg> args) {
  std::u16string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    // A lone percent sign at the end of the format is dropped.
    if (++i >= format.size()) break;
    if (format[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    bool left = false;
    char16_t pad = u' ';
    // Flags may come in any order, and "+", space and "#" are accepted without effect. Leading
    // zeros are taken here, so "%06d" reaches the width loop at the 6.
    for (; i < format.size(); ++i) {
      if (format[i] == u'-') left = true;
      else if (format[i] == u'0') pad = u'0';
      else if (format[i] == u'+' || format[i] == u' ' || format[i] == u'#') continue;
      else break;
    }
    size_t width = 0;
    while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
      width = width * 10 + (format[i++] - u'0');
    }
    int precision = -1;
    if (i < format.size() && format[i] == u'.') {
      // A dot without digits means precision 0, while -1 stands for no precision given.
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
        precision = precision * 10 + (format[i++] - u'0');
      }
    }
    bool wide64 = false;
    bool narrow_string = false;
    while (i < format.size()) {
      if (format[i] == u'l' || format[i] == u'z' || format[i] == u'j' || format[i] == u't') {
        // The first "l" of "ll" sets the flag and the next round skips the second; a single "l"
        // leaves the value treated as 32 bits wide.
        if (format[i] == u'l' && i + 1 < format.size() && format[i + 1] == u'l') wide64 = true;
        ++i;
      } else if (format[i] == u'h') {
        narrow_string = true;
        ++i;
      } else if (format.substr(i, 3) == u"I64") {
        wide64 = true;
        i += 3;
      } else {
        break;
      }
    }
    if (i >= format.size()) break;
    const char16_t conv = format[i];
    const FormatArg arg = next < args.size() ? args[next] : FormatArg(int64_t{0});
    const bool have = next < args.size();
    ++next;
    // With no argument left the whole conversion vanishes, padding included.
    if (!have) continue;
    char buf[64];
    switch (conv) {
      case u'd':
      case u'i': {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(AsSigned(arg)));
        AppendPadded(out, FromUtf8(buf), left, pad, width);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        // The 64-bit forms fit every case because AsUnsigned has already narrowed the value where
        // needed.
        const char* f = conv == u'u' ? "%llu" : conv == u'x' ? "%llx" : "%llX";
        std::snprintf(buf, sizeof buf, f,
                      static_cast<unsigned long long>(AsUnsigned(arg, !wide64)));
        AppendPadded(out, FromUtf8(buf), left, pad, width);
        break;
      }
      case u'c': {
        const char16_t unit = static_cast<char16_t>(AsUnsigned(arg, true));
        AppendPadded(out, std::u16string(1, unit), left, u' ', width);
        break;
      }
      case u'f': {
        double d = 0;
        if (auto* v = std::get_if<double>(&arg)) d = *v;
        else d = static_cast<double>(AsSigned(arg));
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, d);
        AppendPadded(out, FromUtf8(buf), left, pad, width);
        break;
      }
      case u's':
      case u'S': {
        (void)narrow_string;
        // The stored type of the argument decides the conversion, so %s and %hs both accept UTF-16
        // and UTF-8 strings.
        std::u16string s = AsString(arg);
        // Precision counts UTF-16 units: "%.3s" with "Backup" gives "Bac".
        if (precision >= 0 && s.size() > static_cast<size_t>(precision)) s.resize(precision);
        AppendPadded(out, s, left, u' ', width);
        break;
      }
      default:
        // An unknown letter is echoed without its flags or width, so "%5q" prints "%q", and it
        // still uses up an argument.
        out.push_back(u'%');
        out.push_back(conv);
        break;
    }
  }
  return out;
}

}  // namespace platform
