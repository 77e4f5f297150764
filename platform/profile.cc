#include "platform/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_state.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

namespace platform {
namespace {

// How a file's text is stored; a rewrite keeps it.
enum class Form { kUtf16Le, kUtf16Be, kUtf8, kUtf8Bom, kLatin1 };

// Lines are held without their endings. One flag stands for the endings of the whole file, so
// saving makes mixed endings uniform.
struct Profile {
  Form form = Form::kUtf16Le;  // a file the layer makes
  bool crlf = true;
  std::vector<std::u16string> lines;
};

// Every rewrite of this process in turn (the read-change-write of one file
// must not interleave with another's).
std::mutex& WriteLock() {
  // Allocated once and never destroyed, so a write made while static objects are torn down at exit
  // still finds a live mutex.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result points into the caller's text, which must outlive it.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare file name lives in the Windows folder, as on Windows; anything with
// a folder (relative ones included) is a path.
std::u16string ProfilePath(std::u16string_view path) {
  // The colon counts as well, so "C:app.ini" is taken as a path.
  if (path.find_first_of(u"\\/:") == std::u16string_view::npos) {
    std::u16string windows = GetSystemDirectory();
    const size_t cut = windows.find_last_of(u'\\');
    // With a system folder of "C:\Windows\System32" the cut is at 10 and leaves "C:\Windows". A
    // cut at 2 is the root's own backslash, so a folder directly under the root is kept whole.
    if (cut != std::u16string::npos && cut > 2) windows.resize(cut);
    return GetFullPathName(windows + u"\\" + std::u16string(path));
  }
  return GetFullPathName(path);
}

// Tries the byte-order marks first, then UTF-8, then Latin-1, which accepts anything; |form| is
// set on every path so that Encode can reverse the choice.
std::u16string Decode(const std::string& bytes, Form* form) {
  auto units16 = [&](size_t start, bool little) {
    std::u16string text;
    text.reserve((bytes.size() - start) / 2);
    // Stops while a full pair remains, so an odd last byte is dropped. Callers have checked that
    // |start| is within the bytes, which the reserve above relies on.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
      const auto lo = static_cast<uint8_t>(bytes[i + (little ? 0 : 1)]);
      const auto hi = static_cast<uint8_t>(bytes[i + (little ? 1 : 0)]);
      text.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    return text;
  };
  // An empty file counts as UTF-16LE, so the first entry written to it also brings a byte-order
  // mark.
  if (bytes.empty()) {
    *form = Form::kUtf16Le;
    return {};
  }
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    *form = Form::kUtf16Le;
    return units16(2, true);
  }
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    *form = Form::kUtf16Be;
    return units16(2, false);
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *form = Form::kUtf8Bom;
    return FromUtf8(std::string_view(bytes).substr(3));
  }
  std::u16string text = FromUtf8(bytes);
  // Converting there and back must give the same bytes. Plain ASCII passes and is kept as UTF-8
  // without a mark.
  if (ToUtf8(text) == bytes) {
    *form = Form::kUtf8;
    return text;
  }
  // Not UTF-8: a code-page file; Latin-1 keeps every byte through a rewrite.
  *form = Form::kLatin1;
  text.clear();
  // The cast stops sign extension: byte E9 becomes U+00E9, not U+FFE9, where char is signed.
  for (char c : bytes) text.push_back(static_cast<uint8_t>(c));
  return text;
}

// The reverse of Decode, putting back the mark that Decode removed.
std::string Encode(std::u16string_view text, Form form) {
  std::string out;
  switch (form) {
    case Form::kUtf16Le:
    case Form::kUtf16Be: {
      const bool little = form == Form::kUtf16Le;
      out.reserve(2 + text.size() * 2);
      out.append(little ? "\xFF\xFE" : "\xFE\xFF");
      for (char16_t c : text) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out.push_back(little ? lo : hi);
        out.push_back(little ? hi : lo);
      }
      break;
    }
    case Form::kUtf8Bom:
      out = "\xEF\xBB\xBF" + ToUtf8(text);
      break;
    case Form::kUtf8:
      out = ToUtf8(text);
      break;
    case Form::kLatin1:
      // Latin-1 has no place for characters above U+00FF, so a new value holding one is stored
      // with '?' instead.
      for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
      break;
  }
  return out;
}

// Reads the whole file; nullopt with the last error set when it cannot be
// read (ERROR_FILE_NOT_FOUND when missing).
std::optional<Profile> Load(std::u16string_view full_path) {
  File file = CreateFile(full_path, GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (!file) return std::nullopt;
  std::string bytes;
  uint8_t chunk[65536];
  for (;;) {
    uint32_t got = 0;
    if (!ReadFile(file, chunk, &got)) return std::nullopt;
    if (got == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk), got);
  }
  Profile profile;
  const std::u16string text = Decode(bytes, &profile.form);
  const size_t first_break = text.find(u'\n');
  // The first line break decides for the file; with no break at all it is CRLF. The test for a
  // position above 0 keeps the look at the preceding character in range.
  profile.crlf =
      first_break == std::u16string::npos || (first_break > 0 && text[first_break - 1] == u'\r');
  size_t start = 0;
  // "a\r\nb" and "a\r\nb\r\n" both give the two lines "a" and "b": a final break adds no empty
  // line, and Save ends the last line with a break either way.
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    profile.lines.emplace_back(line);
    start = end + 1;
  }
  return profile;
}

// Writes |profile| over |full_path| through a temporary file in the same
// folder, so a crash leaves the old file or the new one, never half of one.
bool Save(const Profile& profile, std::u16string_view full_path) {
  std::u16string text;
  const std::u16string_view eol = profile.crlf ? u"\r\n" : u"\n";
  for (const auto& line : profile.lines) {
    text.append(line);
    text.append(eol);
  }
  const std::string bytes = Encode(text, profile.form);

  const size_t cut = full_path.find_last_of(u'\\');
  const std::u16string name(full_path.substr(cut + 1));
  const std::u16string temp = std::u16string(full_path.substr(0, cut + 1)) + name + u".~" +
                              FromUtf8(std::to_string(::getpid())) + u".tmp";

  // What the old file had that the new one keeps: attributes, owner, mode.
  const uint32_t attributes = GetFileAttributes(full_path);
  const bool existed = attributes != INVALID_FILE_ATTRIBUTES;
  if (existed && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return Fail(ERROR_ACCESS_DENIED);
  struct stat old {};
  bool have_old = false;
  if (existed) {
    if (auto lp = ToLinuxPath(full_path)) have_old = ::stat(lp->c_str(), &old) == 0;
  }

  // Held from its first byte to its rename, so that a sweep of working files
  // left by dead processes never takes it (doc/profile.md).
  File hold;
  {
    File out = CreateFile(temp, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    if (!out) return false;
    hold = HoldFile(temp);
    uint32_t written = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!WriteFile(out, std::span<const uint8_t>(data, bytes.size()), &written) ||
        written != bytes.size() || !FlushFileBuffers(out)) {
      const uint32_t error = written != bytes.size() && GetLastError() == ERROR_SUCCESS
                                 ? ERROR_DISK_FULL
                                 : GetLastError();
      out.Close();
      DeleteFile(temp);
      return Fail(error);
    }
    if (have_old) {
      const int fd = FileDescriptor(out);
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not the owner: the new file stays ours.
      }
      ::fchmod(fd, old.st_mode & 07777);
    }
  }
  if (existed && (attributes & ~FILE_ATTRIBUTE_NORMAL) != 0) {
    SetFileAttributes(temp, attributes & ~FILE_ATTRIBUTE_DIRECTORY);
  }
  if (!MoveFileEx(temp, full_path, MOVEFILE_REPLACE_EXISTING)) {
    const uint32_t error = GetLastError();
    DeleteFile(temp);
    return Fail(error);
  }
  // The new name must last as the new bytes do.
  return FlushFolder(full_path.substr(0, cut + 1));
}

// Lenient about what surrounds the name: "[abc" without a closing bracket gives "abc", and text
// after the bracket is ignored. |name| points into |line| and is left alone when the result is
// false.
bool IsSectionLine(std::u16string_view line, std::u16string_view* name) {
  line = Trim(line);
  if (line.empty() || line[0] != u'[') return false;
  line.remove_prefix(1);
  const size_t close = line.find(u']');
  *name = Trim(close == std::u16string_view::npos ? line : line.substr(0, close));
  return true;
}

// A key line: "key=value" or a bare name; comments and blank lines are none.
bool IsKeyLine(std::u16string_view line, std::u16string_view* key, std::u16string_view* value) {
  const std::u16string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed[0] == u';' || trimmed[0] == u'[') return false;
  // The first '=' splits the line, so "a = b=c" is key "a" with value "b=c". A semicolon later in
  // the line is part of the value, not a comment.
  const size_t eq = trimmed.find(u'=');
  *key = Trim(trimmed.substr(0, eq));
  *value = eq == std::u16string_view::npos ? std::u16string_view() : Trim(trimmed.substr(eq + 1));
  return true;
}

// Indexes into Profile::lines, with |end| excluded. Inserting or erasing lines makes them stale.
struct SectionRange {
  size_t header = 0;
  size_t begin = 0;  // first line after the header
  size_t end = 0;    // the next header or the end
};

// The first section of that name wins; a later duplicate is neither read nor edited. For "[a]",
// "x=1", "", "[b]", section "a" gives header 0, begin 1 and end 3, so the blank line belongs to
// it.
std::optional<SectionRange> FindSection(const Profile& profile, std::u16string_view section) {
  for (size_t i = 0; i < profile.lines.size(); ++i) {
    std::u16string_view name;
    if (!IsSectionLine(profile.lines[i], &name) || !EqualsIgnoreCase(name, section)) continue;
    SectionRange range{i, i + 1, i + 1};
    while (range.end < profile.lines.size() && !IsSectionLine(profile.lines[range.end], &name)) {
      ++range.end;
    }
    return range;
  }
  return std::nullopt;
}

// Returns an index into all the lines, not one relative to the section. With duplicate keys the
// first one counts.
std::optional<size_t> FindKey(const Profile& profile, const SectionRange& range,
                              std::u16string_view key) {
  for (size_t i = range.begin; i < range.end; ++i) {
    std::u16string_view name, value;
    if (IsKeyLine(profile.lines[i], &name, &value) && EqualsIgnoreCase(name, key)) return i;
  }
  return std::nullopt;
}

// The value as a reader sees it: blanks trimmed, one matching pair of quotes dropped.
std::u16string_view Unquote(std::u16string_view value) {
  // The length test keeps a lone quote from matching itself. Quotes let a value keep its outer
  // blanks, as they are dropped after trimming.
  if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Looks |key| up in |section|; nullopt (last error ERROR_FILE_NOT_FOUND) when
// the file, section or key is missing.
std::optional<std::u16string> LookUp(std::u16string_view section, std::u16string_view key,
                                     std::u16string_view full_path) {
  std::optional<Profile> profile = Load(full_path);
  if (!profile) return std::nullopt;
  const auto range = FindSection(*profile, section);
  const auto line = range ? FindKey(*profile, *range, key) : std::nullopt;
  if (!line) {
    Fail(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  std::u16string_view name, value;
  // FindKey has already accepted this line, so parsing it again cannot fail. The value is then
  // copied, because the views point into |profile|, which ends with this function.
  IsKeyLine(profile->lines[*line], &name, &value);
  return std::u16string(Unquote(value));
}

// Copies a list of names, each zero-terminated, plus a closing zero; cut to
// fit with two zeros at the end.
uint32_t CopyList(const std::vector<std::u16string>& names, std::span<char16_t> out) {
  // For the names "ab" and "c" the list is 5 characters long. A buffer of 6 takes it all and 5 is
  // returned; a buffer of 5 keeps the first 3, "ab" and its zero, adds two zeros and returns 3.
  std::u16string list;
  for (const auto& n : names) {
    list.append(n);
    list.push_back(u'\0');
  }
  if (out.size() < 2) {
    if (!out.empty()) out[0] = u'\0';
    return 0;
  }
  if (list.empty()) {
    out[0] = out[1] = u'\0';
    return 0;
  }
  if (list.size() + 1 <= out.size()) {
    std::copy(list.begin(), list.end(), out.begin());
    out[list.size()] = u'\0';
    return static_cast<uint32_t>(list.size());
  }
  const size_t keep = out.size() - 2;
  std::copy(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), out.begin());
  out[keep] = out[keep + 1] = u'\0';
  return static_cast<uint32_t>(keep);
}

constexpr char16_t kHex[] = u"0123456789ABCDEF";

// Gives -1 for anything else, which callers must test before shifting.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The file as a write finds it: its lines, or an empty profile when it does
// not exist yet; nullopt (last error set) when it cannot be read.
std::optional<Profile> LoadForWrite(std::u16string_view full_path) {
  std::optional<Profile> loaded = Load(full_path);
  if (!loaded && GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
  return loaded ? std::move(loaded) : Profile();
}

// One write as WritePrivateProfileString makes it, on |profile| in memory: a
// null |value| deletes the key, a null |key| the section. True when the
// lines changed.
bool Edit(Profile& profile, std::u16string_view section, const char16_t* key,
          const char16_t* value) {
  const auto range = FindSection(profile, section);
  auto& lines = profile.lines;
  if (key == nullptr) {
    if (!range) return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(range->header),
                lines.begin() + static_cast<std::ptrdiff_t>(range->end));
    return true;
  }
  const std::u16string_view key_name(key);
  const size_t kNone = static_cast<size_t>(-1);
  const size_t line = range ? FindKey(profile, *range, key_name).value_or(kNone) : kNone;
  if (value == nullptr) {
    if (line == kNone) return false;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(line));
    return true;
  }
  std::u16string entry = std::u16string(key_name) + u"=" + std::u16string(value);
  if (line != kNone) {
    if (lines[line] == entry) return false;
    lines[line] = std::move(entry);
  } else if (range) {
    // After the section's last entry, before the blank lines that part it from the next.
    size_t at = range->end;
    while (at > range->begin && Trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  } else {
    lines.push_back(u"[" + std::u16string(section) + u"]");
    lines.push_back(std::move(entry));
  }
  return true;
}

// A struct value's text: two hexadecimal digits per byte, then the checksum byte.
std::u16string StructText(std::span<const uint8_t> data) {
  std::u16string text;
  text.reserve(2 * (data.size() + 1));
  uint8_t sum = 0;
  for (uint8_t b : data) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
    sum = static_cast<uint8_t>(sum + b);
  }
  text.push_back(kHex[sum >> 4]);
  text.push_back(kHex[sum & 0xF]);
  return text;
}

}  // namespace

uint32_t GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                 std::u16string_view default_value, std::span<char16_t> out,
                                 std::u16string_view path) {
  const std::u16string full = ProfilePath(path);
  // A default loses its trailing blanks, as on Windows.
  while (!default_value.empty() && IsBlank(default_value.back())) default_value.remove_suffix(1);
  if (FaultHit(FaultCall::kProfileRead, full)) {
    // The error is kept aside and put back, so that copying the default cannot hide why the read
    // failed.
    const uint32_t error = GetLastError();
    const uint32_t n = static_cast<uint32_t>(CopyTruncated(out, default_value));
    SetLastError(error);
    return n;
  }
  if (out.empty()) return 0;

  // An empty section name takes precedence, so with both empty the sections are listed. A missing
  // file or section gives an empty list and still counts as success.
  if (section.empty() || key.empty()) {
    std::vector<std::u16string> names;
    if (std::optional<Profile> profile = Load(full)) {
      if (section.empty()) {
        for (const auto& line : profile->lines) {
          std::u16string_view name;
          if (IsSectionLine(line, &name)) names.emplace_back(name);
        }
      } else if (auto range = FindSection(*profile, section)) {
        for (size_t i = range->begin; i < range->end; ++i) {
          std::u16string_view name, value;
          if (IsKeyLine(profile->lines[i], &name, &value)) names.emplace_back(name);
        }
      }
    }
    SetLastError(ERROR_SUCCESS);
    return CopyList(names, out);
  }

  // A key that is present with an empty value yields an empty string here, not the default.
  std::optional<std::u16string> value = LookUp(section, key, full);
  if (!value) {
    const uint32_t error = GetLastError();
    const uint32_t n = static_cast<uint32_t>(CopyTruncated(out, default_value));
    SetLastError(error);
    return n;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(CopyTruncated(out, *value));
}

uint32_t GetPrivateProfileInt(std::u16string_view section, std::u16string_view key,
                              int32_t default_value, std::u16string_view path) {
  const std::u16string full = ProfilePath(path);
  if (FaultHit(FaultCall::kProfileRead, full)) return static_cast<uint32_t>(default_value);
  std::optional<std::u16string> value = LookUp(section, key, full);
  // Unlike in the string form, an empty value falls back to the default.
  if (!value || value->empty()) return static_cast<uint32_t>(default_value);
  // Leading digits with an optional sign; none at all reads as 0.
  std::u16string_view v = *value;
  bool negative = false;
  if (!v.empty() && (v[0] == u'-' || v[0] == u'+')) {
    negative = v[0] == u'-';
    v.remove_prefix(1);
  }
  uint32_t n = 0;
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + static_cast<uint32_t>(c - u'0');
  }
  // Arithmetic is modulo 2^32: "-12abc" returns 4294967284, the bits of -12, and "4294967297"
  // wraps to 1.
  return negative ? 0u - n : n;
}

bool WritePrivateProfileString(std::u16string_view section, const char16_t* key,
                               const char16_t* value, std::u16string_view path) {
  const std::u16string full = ProfilePath(path);
  if (FaultHit(FaultCall::kProfileWrite, full)) return false;
  if (section.empty()) {
    // All null only flushes, which a file written whole needs not.
    return key == nullptr && value == nullptr ? true : Fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> guard(WriteLock());
  std::optional<Profile> profile = LoadForWrite(full);
  if (!profile) return false;
  if (!Edit(*profile, section, key, value)) return true;
  return Save(*profile, full);
}

PrivateProfileUpdate::PrivateProfileUpdate(std::u16string_view path) : path_(path) {}

void PrivateProfileUpdate::WriteString(std::u16string_view section, const char16_t* key,
                                       const char16_t* value) {
  Write w;
  w.section = std::u16string(section);
  if (key != nullptr) w.key = std::u16string(key);
  if (value != nullptr) w.value = std::u16string(value);
  writes_.push_back(std::move(w));
}

void PrivateProfileUpdate::WriteStruct(std::u16string_view section, std::u16string_view key,
                                       std::span<const uint8_t> data) {
  const std::u16string key_name(key);
  const std::u16string text = StructText(data);
  WriteString(section, key_name.c_str(), text.c_str());
}

bool PrivateProfileUpdate::Commit() {
  const std::u16string full = ProfilePath(path_);
  if (FaultHit(FaultCall::kProfileWrite, full)) return false;
  for (const Write& w : writes_) {
    if (w.section.empty()) return Fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> guard(WriteLock());
  std::optional<Profile> profile = LoadForWrite(full);
  if (!profile) return false;
  bool changed = false;
  for (const Write& w : writes_) {
    changed |= Edit(*profile, w.section, w.key ? w.key->c_str() : nullptr,
                    w.value ? w.value->c_str() : nullptr);
  }
  return !changed || Save(*profile, full);
}

bool GetPrivateProfileStruct(std::u16string_view section, std::u16string_view key,
                             std::span<uint8_t> data, std::u16string_view path) {
  const std::u16string full = ProfilePath(path);
  if (FaultHit(FaultCall::kProfileRead, full)) return false;
  std::optional<std::u16string> value = LookUp(section, key, full);
  if (!value) return false;
  // Two hexadecimal digits per byte, then the checksum byte.
  if (value->size() != 2 * (data.size() + 1)) return Fail(ERROR_INVALID_PARAMETER);
  // Decoded into a separate buffer, so the caller's data is left unchanged unless every digit and
  // the checksum are right.
  std::vector<uint8_t> bytes(data.size() + 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit((*value)[2 * i]), lo = HexDigit((*value)[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(ERROR_INVALID_PARAMETER);
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The sum wraps at 256, as when writing: FF + 02 gives 01.
  uint8_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != bytes.back()) return Fail(ERROR_CRC);
  std::copy(bytes.begin(), bytes.end() - 1, data.begin());
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WritePrivateProfileStruct(std::u16string_view section, std::u16string_view key,
                               std::span<const uint8_t> data, std::u16string_view path) {
  const std::u16string key_name(key);
  const std::u16string text = StructText(data);
  return WritePrivateProfileString(section, key_name.c_str(), text.c_str(), path);
}

}  // namespace platform
