/*
 * Reads INF files and carries out their install sections: file copies, service records and
 * registry entries. SetupOpenInfFile decodes and parses the file once, replaces strings and
 * directory ids, and keeps the result in an InfFile owned by the InfHandle; the later calls work
 * on that parsed form. An INFCONTEXT is a position in it, a raw pointer with two indexes, so it
 * can be used only while the handle is open. CopyFiles lines become entries of a queue, and a
 * commit then runs them, asking a callback at the steps of each copy. An install call that fails
 * returns false, and what it did before the failure stays done.
 */
#include "platform/setupapi.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"

namespace platform {

// A line ready for use. The public calls count fields from 1, so field n is fields[n - 1], and
// index 0 stands for the key.
struct InfLine {
  // For a line continued with backslashes this is the number of its first physical line.
  uint32_t number = 0;                 // in the file, from 1
  std::u16string key;                  // "" for a keyless line
  std::vector<std::u16string> fields;  // strings replaced; fields[0] is field 1
};

// Names are unique within an InfFile without regard to case, because the parser appends the lines
// of a repeated section to the first one of that name.
struct InfSection {
  std::u16string name;
  std::vector<InfLine> lines;
};

// Must not change once SetupOpenInfFile has filled it: an INFCONTEXT holds its address and indexes
// into sections and lines, and FindSection hands out pointers into the section vector. Adding or
// removing a section later would leave both pointing at the wrong place.
struct InfFile {
  std::u16string path;    // full Windows form
  std::u16string folder;  // the INF's folder (DIRID 1)
  std::vector<InfSection> sections;
};

namespace {

// A line as read: key and fields before the strings are replaced.
struct RawLine {
  uint32_t number = 0;
  // Tells "= value", which has an empty key, from a line with no key at all. InfLine drops the
  // difference: both end with the key "".
  bool has_key = false;
  std::u16string key;
  std::vector<std::u16string> fields;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The text of an INF file: UTF-16LE after its byte-order mark, else UTF-8.
std::u16string DecodeText(const std::string& bytes) {
  // The casts matter: where char is signed, a byte 0xFF reads as -1 and would not equal 0xFF
  // without them.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string text;
    // Starts after the mark and takes whole pairs only, so an odd last byte is dropped: FF FE 41
    // 00 42 gives "A".
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(
          LoadLittleEndian16(reinterpret_cast<const uint8_t*>(bytes.data()) + i)));
    }
    return text;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return FromUtf8(std::string_view(bytes).substr(3));
  }
  return FromUtf8(bytes);
}

// Reads the file in a single call. False leaves the last error of the step that failed; an empty
// file is a success with empty |bytes|.
bool ReadWholeFile(std::u16string_view path, std::string* bytes) {
  File file = CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (!file) return false;
  int64_t size = 0;
  if (!GetFileSizeEx(file, &size)) return false;
  // The limit is 16777216 bytes, and a file of exactly that size still passes. The check comes
  // before the buffer is allocated, so a huge file costs no memory.
  if (size > (16 << 20)) return Fail(ERROR_FILE_CORRUPT);  // no INF is that long
  bytes->assign(static_cast<size_t>(size), '\0');
  uint32_t done = 0;
  if (size > 0 &&
      !ReadFile(file, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes->data()), bytes->size()),
                &done)) {
    return false;
  }
  // Cuts the buffer to what was read, so a short read leaves no zero bytes at the end for the
  // parser to take as text.
  bytes->resize(done);
  return true;
}

// Splits |text| into sections of raw lines. False with the error and the
// line's number in *error_line.
bool ParseInfText(std::u16string_view text, std::vector<std::u16string>* section_names,
                  std::vector<std::vector<RawLine>>* section_lines, uint32_t* error_line) {
  size_t i = 0;
  uint32_t number = 1;
  // Index of the section that receives lines; -1 until the first header, when content is an error
  // but blank and comment lines are allowed.
  int current = -1;
  while (i < text.size()) {
    // Kept apart from |number|, which moves on over continued lines, so that errors and stored
    // lines name the line where the text began.
    const uint32_t line_number = number;
    // Leading blanks.
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && text[i] == u'[') {
      const size_t close = text.find(u']', i + 1);
      const size_t eol = text.find_first_of(u"\r\n", i);
      // The closing bracket must be on the header's own line. Without the comparison with |eol|,
      // "[Version" would take its end from the "]" of a later header and swallow the lines
      // between.
      if (close == std::u16string_view::npos || (eol != std::u16string_view::npos && close > eol)) {
        *error_line = line_number;
        return Fail(ERROR_BAD_SECTION_NAME_LINE);
      }
      std::u16string name(text.substr(i + 1, close - i - 1));
      while (!name.empty() && IsBlank(name.back())) name.pop_back();
      while (!name.empty() && IsBlank(name.front())) name.erase(name.begin());
      i = close + 1;
      // Only blanks or a comment may follow.
      while (i < text.size() && IsBlank(text[i])) ++i;
      if (i < text.size() && text[i] != u';' && text[i] != u'\r' && text[i] != u'\n') {
        *error_line = line_number;
        return Fail(ERROR_BAD_SECTION_NAME_LINE);
      }
      while (i < text.size() && text[i] != u'\n') ++i;
      if (i < text.size()) {
        ++i;
        ++number;
      }
      current = -1;
      // A section that appears again goes on collecting into the first one, so "[Files]" and a
      // later "[FILES]" make one section with the lines of both in file order.
      for (size_t s = 0; s < section_names->size(); ++s) {
        if (EqualsIgnoreCase((*section_names)[s], name)) current = static_cast<int>(s);
      }
      if (current < 0) {
        section_names->push_back(std::move(name));
        section_lines->emplace_back();
        current = static_cast<int>(section_names->size() - 1);
      }
      continue;
    }
    // One logical line: fields separated by ',' outside quotes; '=' after
    // the first field makes that field the key.
    RawLine line;
    line.number = line_number;
    std::u16string field;
    size_t kept = 0;   // the field's length without its trailing unquoted blanks
    bool any = false;  // the line holds something besides blanks and comments
    bool in_quotes = false;
    std::vector<std::u16string> fields;
    auto end_field = [&] {
      // Drops blanks that only turned out to be trailing when the field ended: "foo bar" followed
      // by two blanks and a comma has 9 units in |field| but |kept| is 7, so "foo bar" is stored.
      field.resize(kept);
      fields.push_back(std::move(field));
      field.clear();
      kept = 0;
    };
    while (i < text.size()) {
      const char16_t c = text[i];
      if (in_quotes) {
        if (c == u'\r' || c == u'\n') break;  // an unclosed quote ends with its line
        if (c == u'"') {
          // A doubled quote inside quotes is one literal quote, so "a""b" in the file gives a"b.
          // It must be tested before the closing quote, which is the same character.
          if (i + 1 < text.size() && text[i + 1] == u'"') {
            field.push_back(u'"');
            kept = field.size();
            i += 2;
            continue;
          }
          in_quotes = false;
          ++i;
          continue;
        }
        field.push_back(c);
        // Quoted characters count as kept even when blank, so blanks at the end of a quoted string
        // survive end_field.
        kept = field.size();
        ++i;
        continue;
      }
      if (c == u'\r' || c == u'\n') break;
      if (c == u';') {
        while (i < text.size() && text[i] != u'\r' && text[i] != u'\n') ++i;
        break;
      }
      // Reached only outside quotes. A backslash with other text after it, as in C:\dir, falls
      // through and is stored as an ordinary character. On a continuation |field|, |kept| and
      // |fields| stay as they are, so one value can run over several lines.
      if (c == u'\\') {
        // A backslash followed only by blanks (or a comment) continues the line.
        size_t j = i + 1;
        while (j < text.size() && IsBlank(text[j])) ++j;
        if (j < text.size() && text[j] == u';') {
          while (j < text.size() && text[j] != u'\r' && text[j] != u'\n') ++j;
        }
        if (j >= text.size() || text[j] == u'\r' || text[j] == u'\n') {
          if (j < text.size() && text[j] == u'\r') ++j;
          if (j < text.size() && text[j] == u'\n') ++j;
          // The continued physical line is counted here because the increment at the end of the
          // logical line covers just one.
          ++number;
          i = j;
          continue;
        }
      }
      if (c == u'"') {
        in_quotes = true;
        // Quotes count as content even with nothing between them, so a line holding just "" yields
        // one empty field and is not skipped as blank.
        any = true;
        ++i;
        continue;
      }
      if (c == u',') {
        any = true;
        end_field();
        ++i;
        continue;
      }
      // Only the first "=" before any comma makes a key. In "key = a=b" the second one belongs to
      // the field "a=b", and in "a,b=c" the line stays keyless with the fields "a" and "b=c".
      if (c == u'=' && !line.has_key && fields.empty()) {
        any = true;
        field.resize(kept);
        line.has_key = true;
        line.key = std::move(field);
        field.clear();
        kept = 0;
        ++i;
        continue;
      }
      if (IsBlank(c)) {
        // Leading blanks are dropped at once. Others are stored provisionally without raising
        // |kept|: they stay if more text follows and are cut by end_field if not.
        if (!field.empty()) field.push_back(c);
        ++i;
        continue;
      }
      any = true;
      field.push_back(c);
      kept = field.size();
      ++i;
    }
    // Closes the field still open at the line's end, so "a," has two fields, the second one empty.
    if (any) end_field();
    // The line end.
    if (i < text.size() && text[i] == u'\r') ++i;
    // Takes "\r\n" as one line end, so the line number rises once for the pair.
    if (i < text.size() && text[i] == u'\n') ++i;
    ++number;
    if (!any) continue;
    if (current < 0) {
      *error_line = line_number;
      return Fail(ERROR_EXPECTED_SECTION_NAME);
    }
    // "key =" with nothing after it has one empty field.
    line.fields = std::move(fields);
    (*section_lines)[static_cast<size_t>(current)].push_back(std::move(line));
  }
  return true;
}

// The folder a directory id stands for; nullopt for one not known.
std::optional<std::u16string> DirectoryOfId(uint32_t id, const std::u16string& inf_folder) {
  // The folders are derived from the system folder: for "C:\Windows\System32" the part before the
  // last backslash gives "C:\Windows".
  const std::u16string system = GetSystemDirectory();
  const size_t cut = system.rfind(u'\\');
  const std::u16string windows = cut == std::u16string::npos ? system : system.substr(0, cut);
  switch (id) {
    case 1:
      return inf_folder;
    case 10:
      return windows;
    case 11:
      return system;
    case 12:
      return system + u"\\drivers";
    case 17:
      return windows + u"\\inf";
    case 24:
      // Just the drive, such as "C:", with no backslash after it; the INF text or JoinPath
      // supplies that.
      return system.substr(0, 2);
    case 16422:
      return MachineFact("ProgramFilesFolder");
    default:
      // Callers treat this differently: Substitute leaves the text as written, while a destination
      // folder with an unknown id makes queueing fail.
      return std::nullopt;
  }
}

// Reads an unsigned 32-bit number, decimal or hexadecimal after "0x", and demands that the whole
// text be digits: "0x1F" gives 31, while "", "-1", "12 " and a bare "0x" give nullopt. A sign is
// handled by SetupGetIntField.
std::optional<uint32_t> ParseNumber(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    int digit = -1;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Tested after each digit, so |value| is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit arithmetic cannot wrap. "4294967295" is accepted, "4294967296" is not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Replaces "%name%" from the strings and "%nn%" by directory ids; "%%" is a
// percent sign; a name that is neither stays as written.
std::u16string Substitute(std::u16string_view text,
                          const std::map<std::u16string, std::u16string>& strings,
                          const std::u16string& inf_folder) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      out.push_back(text[i]);
      continue;
    }
    const size_t close = text.find(u'%', i + 1);
    // A lone percent sign has no partner, so the rest of the text is copied unchanged.
    if (close == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::u16string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out.push_back(u'%');
    } else if (auto it = strings.find(ToUpper(name)); it != strings.end()) {
      // Strings come before directory ids, so a string named "11" hides the system folder. The
      // inserted value is not scanned again: a percent sign inside it stays as it is. The map's
      // keys are in upper case, hence the ToUpper in the lookup.
      out += it->second;
    } else if (std::optional<uint32_t> id = ParseNumber(name)) {
      std::optional<std::u16string> folder = DirectoryOfId(*id, inf_folder);
      out += folder ? *folder : std::u16string(text.substr(i, close - i + 1));
    } else {
      out.append(text.substr(i, close - i + 1));
    }
    // Moves onto the closing percent sign, which the loop's increment then passes; otherwise it
    // would be taken as the start of another name.
    i = close;
  }
  return out;
}

// The pointer goes into |inf|'s own vector and lives as long as the InfFile. Null means there is
// no such section.
const InfSection* FindSection(const InfFile& inf, std::u16string_view name) {
  for (const InfSection& s : inf.sections) {
    if (EqualsIgnoreCase(s.name, name)) return &s;
  }
  return nullptr;
}

// The first field of the first line of |section| with |key|; "" when none.
std::u16string FirstValue(const InfFile& inf, std::u16string_view section,
                          std::u16string_view key) {
  const InfSection* s = FindSection(inf, section);
  if (s == nullptr) return {};
  for (const InfLine& line : s->lines) {
    if (EqualsIgnoreCase(line.key, key)) return line.fields.empty() ? u"" : line.fields[0];
  }
  return {};
}

// Takes an index from 1 and gives "" for one out of range. A caller that must tell a missing field
// from an empty one has to look at fields.size().
std::u16string Field(const InfLine& line, size_t index) {
  return index >= 1 && index <= line.fields.size() ? line.fields[index - 1] : std::u16string();
}

// Puts exactly one backslash between the parts when at most one is there on each side: "C:\a" or
// "C:\a\" with "b" or "\b" all give "C:\a\b". If one part is empty the other is returned
// unchanged, with no backslash added.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  if (folder.empty()) return std::u16string(name);
  if (name.empty()) return std::u16string(folder);
  std::u16string out(folder);
  if (out.back() != u'\\') out.push_back(u'\\');
  out += name.front() == u'\\' ? name.substr(1) : name;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// INF handles and lines.

InfHandle::InfHandle() = default;
// The special members are defined here, where InfFile is complete, because unique_ptr needs the
// full type to destroy what it owns.
InfHandle::~InfHandle() = default;
// A move hands over the pointer and leaves the InfFile where it is, so INFCONTEXT values made
// before the move stay usable with the new owner.
InfHandle::InfHandle(InfHandle&& other) noexcept = default;
InfHandle& InfHandle::operator=(InfHandle&& other) noexcept = default;
InfHandle::InfHandle(std::unique_ptr<InfFile> inf) : inf_(std::move(inf)) {}
// Frees the InfFile; every INFCONTEXT taken from this handle dangles afterwards.
void InfHandle::Close() { inf_.reset(); }

InfHandle SetupOpenInfFile(std::u16string_view path, const char16_t* inf_class, uint32_t style,
                           uint32_t* error_line) {
  const std::u16string full = GetFullPathName(path);
  // Set before anything can fail, so a nonzero value on return means a syntax error on that line,
  // and 0 with an empty handle means some other failure.
  if (error_line != nullptr) *error_line = 0;
  if (FaultHit(FaultCall::kSetupOpenInfFile, full)) return {};
  std::string bytes;
  if (!ReadWholeFile(full, &bytes)) return {};
  std::vector<std::u16string> names;
  std::vector<std::vector<RawLine>> raw;
  uint32_t line = 0;
  if (!ParseInfText(DecodeText(bytes), &names, &raw, &line)) {
    if (error_line != nullptr) *error_line = line;
    return {};
  }
  auto inf = std::make_unique<InfFile>();
  inf->path = full;
  const size_t cut = full.rfind(u'\\');
  inf->folder = cut == std::u16string::npos ? std::u16string() : full.substr(0, cut);
  // [Strings] first: its values are not substituted themselves.
  std::map<std::u16string, std::u16string> strings;
  // All strings are gathered before any substitution, so [Strings] may stand at the end of the
  // file, after the sections that use it. Names are stored in upper case to make the lookup ignore
  // case. If a name is defined twice, the later line wins.
  for (size_t s = 0; s < names.size(); ++s) {
    if (!EqualsIgnoreCase(names[s], u"Strings")) continue;
    for (const RawLine& l : raw[s]) {
      if (l.has_key) strings[ToUpper(l.key)] = l.fields.empty() ? u"" : l.fields[0];
    }
  }
  for (size_t s = 0; s < names.size(); ++s) {
    InfSection section;
    section.name = names[s];
    const bool is_strings = EqualsIgnoreCase(names[s], u"Strings");
    for (const RawLine& l : raw[s]) {
      InfLine out;
      out.number = l.number;
      // Keys are substituted too, so a key can itself be written as a "%name%". The [Strings]
      // lines are stored as read.
      out.key = is_strings ? l.key : Substitute(l.key, strings, inf->folder);
      for (const std::u16string& f : l.fields) {
        out.fields.push_back(is_strings ? f : Substitute(f, strings, inf->folder));
      }
      section.lines.push_back(std::move(out));
    }
    inf->sections.push_back(std::move(section));
  }
  const std::u16string signature = FirstValue(*inf, u"Version", u"Signature");
  const bool win4 = EqualsIgnoreCase(signature, u"$Windows NT$") ||
                    EqualsIgnoreCase(signature, u"$Chicago$") ||
                    EqualsIgnoreCase(signature, u"$Windows 95$");
  // Accepted if the caller allows the old style, whatever the signature, or if it asks for
  // INF_STYLE_WIN4 and the signature is one of the three. With INF_STYLE_WIN4 alone, a file
  // without a [Version] signature fails here.
  if (!((style & INF_STYLE_WIN4) != 0 && win4) && (style & INF_STYLE_OLDNT) == 0) {
    Fail(ERROR_WRONG_INF_STYLE);
    return {};
  }
  // Compares the value after substitution, so a class given through a string is matched by its
  // text. A null |inf_class| accepts any class.
  if (inf_class != nullptr &&
      !EqualsIgnoreCase(FirstValue(*inf, u"Version", u"Class"), inf_class)) {
    Fail(ERROR_CLASS_MISMATCH);
    return {};
  }
  SetLastError(ERROR_SUCCESS);
  return InfHandle(std::move(inf));
}

// A null |key| matches the first line of any kind. The two errors tell a missing section from one
// without a matching line; an empty section counts as the second. |context| is written only on
// success.
bool SetupFindFirstLine(const InfHandle& inf, std::u16string_view section, const char16_t* key,
                        INFCONTEXT* context) {
  if (!inf) return Fail(ERROR_INVALID_HANDLE);
  const InfFile& f = *inf.inf();
  for (size_t s = 0; s < f.sections.size(); ++s) {
    if (!EqualsIgnoreCase(f.sections[s].name, section)) continue;
    const std::vector<InfLine>& lines = f.sections[s].lines;
    for (size_t l = 0; l < lines.size(); ++l) {
      if (key == nullptr || EqualsIgnoreCase(lines[l].key, key)) {
        *context = INFCONTEXT{&f, s, l};
        SetLastError(ERROR_SUCCESS);
        return true;
      }
    }
    return Fail(ERROR_LINE_NOT_FOUND);
  }
  return Fail(ERROR_SECTION_NOT_FOUND);
}

// Steps to the next line of the same section whatever its key, and never goes on into another
// section. The new position is built before it is assigned, so |in| and |out| may be the same
// object.
bool SetupFindNextLine(const INFCONTEXT& in, INFCONTEXT* out) {
  if (in.inf == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (in.line + 1 >= in.inf->sections[in.section].lines.size()) return Fail(ERROR_LINE_NOT_FOUND);
  *out = INFCONTEXT{in.inf, in.section, in.line + 1};
  return true;
}

// Searches from the line after |in|, so feeding each result back in visits every match once. A
// loop over all CopyFiles lines starts with SetupFindFirstLine and goes on with this until
// ERROR_LINE_NOT_FOUND. |out| stays untouched on failure.
bool SetupFindNextMatchLine(const INFCONTEXT& in, const char16_t* key, INFCONTEXT* out) {
  if (in.inf == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::vector<InfLine>& lines = in.inf->sections[in.section].lines;
  for (size_t l = in.line + 1; l < lines.size(); ++l) {
    if (key == nullptr || EqualsIgnoreCase(lines[l].key, key)) {
      *out = INFCONTEXT{in.inf, in.section, l};
      return true;
    }
  }
  return Fail(ERROR_LINE_NOT_FOUND);
}

// The key is not counted. For "key = a,b" the result is 2, and SetupGetStringField accepts the
// indexes 0 to 2.
uint32_t SetupGetFieldCount(const INFCONTEXT& context) {
  if (context.inf == nullptr) return 0;
  return static_cast<uint32_t>(
      context.inf->sections[context.section].lines[context.line].fields.size());
}

// Index 0 gives the key, which is "" for a keyless line and still a success. An index past the
// last field is an error here, unlike in the internal Field, which gives "".
bool SetupGetStringField(const INFCONTEXT& context, uint32_t index, std::u16string* value) {
  if (context.inf == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const InfLine& line = context.inf->sections[context.section].lines[context.line];
  if (index == 0) {
    *value = line.key;
    return true;
  }
  if (index > line.fields.size()) return Fail(ERROR_INVALID_PARAMETER);
  *value = line.fields[index - 1];
  return true;
}

// Handles the minus sign itself, since ParseNumber takes digits only: "-5" gives -5 and "-0x10"
// gives -16, while "-" alone is ERROR_INVALID_DATA. The range is -4294967295 to 4294967295, so
// "0xFFFFFFFF" reads as 4294967295 and not as -1.
bool SetupGetIntField(const INFCONTEXT& context, uint32_t index, int64_t* value) {
  std::u16string text;
  if (!SetupGetStringField(context, index, &text)) return false;
  const bool negative = !text.empty() && text[0] == u'-';
  std::optional<uint32_t> n = ParseNumber(negative ? std::u16string_view(text).substr(1) : text);
  if (!n) return Fail(ERROR_INVALID_DATA);
  *value = negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
  return true;
}

// ---------------------------------------------------------------------------
// The file queue.

struct QueuedCopy {
  FilePaths paths;
  // Stored with each copy, so sections queued with different flags can share one queue.
  uint32_t flags = 0;
};

struct FileQueueState {
  std::vector<QueuedCopy> copies;
  // Set when a commit starts, not when it succeeds, so a queue runs at most once even if that run
  // failed halfway.
  bool committed = false;
};

FileQueue::FileQueue() = default;
FileQueue::~FileQueue() = default;
FileQueue::FileQueue(FileQueue&& other) noexcept = default;
FileQueue& FileQueue::operator=(FileQueue&& other) noexcept = default;
FileQueue::FileQueue(std::unique_ptr<FileQueueState> state) : state_(std::move(state)) {}
void FileQueue::Close() { state_.reset(); }

FileQueue SetupOpenFileQueue() {
  if (FaultHit(FaultCall::kSetupOpenFileQueue)) return {};
  return FileQueue(std::make_unique<FileQueueState>());
}

namespace {

// The copies of install section |section|'s CopyFiles directives.
bool QueueSectionFiles(const InfFile& inf, FileQueueState& queue, std::u16string_view section,
                       const char16_t* source_root, uint32_t copy_flags) {
  // Resolves names and paths but touches no source or target file. On failure the copies found so
  // far stay in |queue|; the caller decides what becomes of them.
  const InfSection* install = FindSection(inf, section);
  if (install == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
  // Without a source root the files are looked for next to the INF itself.
  const std::u16string root = source_root != nullptr ? std::u16string(source_root) : inf.folder;
  // Finds the target folder in [DestinationDirs]: the line named after the copy section, else
  // DefaultDestDir, else the system folder. Field 1 is the directory id and field 2 an optional
  // subfolder, so "MyFiles = 12,sub" gives the drivers folder plus "\sub". Without a break in the
  // loops, the last of several matching lines counts.
  auto destination_of = [&inf](std::u16string_view copy_section) -> std::optional<std::u16string> {
    const InfSection* dirs = FindSection(inf, u"DestinationDirs");
    const InfLine* chosen = nullptr;
    if (dirs != nullptr) {
      for (const InfLine& l : dirs->lines) {
        if (EqualsIgnoreCase(l.key, copy_section)) chosen = &l;
      }
      if (chosen == nullptr) {
        for (const InfLine& l : dirs->lines) {
          if (EqualsIgnoreCase(l.key, u"DefaultDestDir")) chosen = &l;
        }
      }
    }
    if (chosen == nullptr) return DirectoryOfId(11, inf.folder);
    std::optional<uint32_t> id = ParseNumber(Field(*chosen, 1));
    if (!id) return std::nullopt;
    std::optional<std::u16string> folder = DirectoryOfId(*id, inf.folder);
    if (!folder) return std::nullopt;
    return JoinPath(*folder, Field(*chosen, 2));
  };
  // Where a source file lies below the source root: its disk's path, its subfolder.
  auto source_of = [&inf, &root](std::u16string_view name) {
    std::u16string folder = root;
    const InfSection* files = FindSection(inf, u"SourceDisksFiles");
    if (files != nullptr) {
      for (const InfLine& l : files->lines) {
        // The first line for the file decides; a file not listed is expected directly in the root.
        if (!EqualsIgnoreCase(l.key, name)) continue;
        const InfSection* disks = FindSection(inf, u"SourceDisksNames");
        if (disks != nullptr) {
          for (const InfLine& d : disks->lines) {
            // Field 1 of the file's line is the disk id, matched as exact text, and field 4 of the
            // disk's line is that disk's path. With root "D:\src", "a.sys = 1,x64" and "1 =
            // Disk,,,\drv", the source is "D:\src\drv\x64\a.sys".
            if (d.key == Field(l, 1)) folder = JoinPath(folder, Field(d, 4));
          }
        }
        folder = JoinPath(folder, Field(l, 2));
        break;
      }
    }
    return JoinPath(folder, name);
  };
  auto queue_copy = [&](std::u16string_view target_folder, std::u16string_view target,
                        std::u16string_view source) {
    QueuedCopy copy;
    // An empty source name means the file has the same name on both sides.
    copy.paths.source = source_of(source.empty() ? target : source);
    copy.paths.target = JoinPath(target_folder, target);
    copy.flags = copy_flags;
    queue.copies.push_back(std::move(copy));
  };
  for (const InfLine& directive : install->lines) {
    if (!EqualsIgnoreCase(directive.key, u"CopyFiles")) continue;
    for (const std::u16string& item : directive.fields) {
      if (item.empty()) continue;
      if (item[0] == u'@') {
        // "@name" copies one file without a copy section of its own, so only DefaultDestDir, or
        // else the system folder, can give its target.
        std::optional<std::u16string> folder = destination_of(u"DefaultDestDir");
        if (!folder) return Fail(ERROR_INVALID_DATA);
        queue_copy(*folder, std::u16string_view(item).substr(1), {});
        continue;
      }
      const InfSection* copies = FindSection(inf, item);
      if (copies == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
      std::optional<std::u16string> folder = destination_of(item);
      if (!folder) return Fail(ERROR_INVALID_DATA);
      for (const InfLine& l : copies->lines) {
        // A copy line is keyless: "target[, source[, temp[, flags]]]".
        const std::u16string target = l.key.empty() ? Field(l, 1) : l.key;
        if (target.empty()) continue;
        // The fields move by one when the line has a key: "new.dll,old.dll" and "new.dll =
        // old.dll" both copy old.dll to new.dll.
        queue_copy(*folder, target, l.key.empty() ? Field(l, 2) : Field(l, 1));
      }
    }
  }
  return true;
}

// Creates the folders of |path|'s parent that are missing.
bool MakeParentFolders(std::u16string_view path) {
  const size_t cut = path.rfind(u'\\');
  // Ends the recursion at the drive root: in "C:\a.txt" the last backslash is at index 2, and the
  // root needs no creating.
  if (cut == std::u16string_view::npos || cut < 3) return true;
  const std::u16string_view parent = path.substr(0, cut);
  if (GetFileAttributes(parent) != INVALID_FILE_ATTRIBUTES) return true;
  // Outer folders come first. For "C:\a\b\c.txt" with neither folder there, this call creates
  // "C:\a" before the next line creates "C:\a\b".
  if (!MakeParentFolders(parent)) return false;
  // A folder that came into being after the attribute check is as good as one created here.
  return CreateDirectory(parent) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The last-write time of |path|; nullopt when it cannot be opened.
std::optional<uint64_t> LastWriteTime(std::u16string_view path) {
  // Shares reading, writing and deleting, so that taking the time does not refuse a file just
  // because another process has it open.
  File f = CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      OPEN_EXISTING, 0);
  uint64_t t = 0;
  if (!f || !GetFileTime(f, &t)) return std::nullopt;
  return t;
}

// One copy with the callback's say. ERROR_SUCCESS, or the error that ends the commit.
uint32_t CommitCopy(const QueuedCopy& copy, FileCallback callback, void* context) {
  // The callback can drop this one copy with FILEOP_SKIP, and the commit goes on. An answer that
  // is neither FILEOP_SKIP nor FILEOP_DOIT ends the commit with ERROR_CANCELLED.
  const uint32_t start = callback(context, SPFILENOTIFY_STARTCOPY, copy.paths);
  if (start == FILEOP_SKIP) return ERROR_SUCCESS;
  if (start != FILEOP_DOIT) return ERROR_CANCELLED;
  const bool target_exists = GetFileAttributes(copy.paths.target) != INVALID_FILE_ATTRIBUTES;
  // A kept target counts as a success; the callback has seen SPFILENOTIFY_STARTCOPY by now but
  // gets no SPFILENOTIFY_ENDCOPY for it.
  if (target_exists && (copy.flags & SP_COPY_NOOVERWRITE) != 0) return ERROR_SUCCESS;
  for (;;) {
    // Also serves as the test that the source can be opened, so a missing source is found before
    // any target folder is created.
    std::optional<uint64_t> source_time = LastWriteTime(copy.paths.source);
    uint32_t error = ERROR_SUCCESS;
    if (!source_time) {
      // A missing source folder is reported as a missing file, so the callback has one code to
      // handle for a source that is not there.
      error = GetLastError() == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : GetLastError();
    } else {
      if (target_exists && (copy.flags & SP_COPY_NEWER_OR_SAME) != 0) {
        std::optional<uint64_t> target_time = LastWriteTime(copy.paths.target);
        // Only a strictly newer target raises the question; with equal times the copy goes ahead.
        // If the target's time cannot be read, it is overwritten without asking.
        if (target_time && *target_time > *source_time) {
          const uint32_t answer = callback(context, SPFILENOTIFY_TARGETNEWER, copy.paths);
          if (answer != FILEOP_DOIT) return ERROR_SUCCESS;
        }
      }
      if (MakeParentFolders(copy.paths.target) &&
          CopyFile(copy.paths.source, copy.paths.target, false)) {
        callback(context, SPFILENOTIFY_ENDCOPY, copy.paths);
        return ERROR_SUCCESS;
      }
      error = GetLastError();
    }
    // The error goes into a copy of the paths, so the queued entry stays unchanged for another
    // try.
    FilePaths failed = copy.paths;
    failed.win32_error = error;
    // FILEOP_DOIT means try again: the loop reads the source's time anew, so a callback can wait
    // for a missing disk and then continue.
    if (callback(context, SPFILENOTIFY_COPYERROR, failed) != FILEOP_DOIT) return error;
  }
}

}  // namespace

bool SetupInstallFilesFromInfSection(const InfHandle& inf, const InfHandle* layout,
                                     FileQueue& queue, std::u16string_view section,
                                     const char16_t* source_root, uint32_t copy_flags) {
  if (FaultHit(FaultCall::kSetupInstallFilesFromInfSection, section)) return false;
  if (!inf || !queue) return Fail(ERROR_INVALID_HANDLE);
  // Adds to what the queue holds already, so several sections can be gathered by repeated calls
  // before one commit.
  if (!QueueSectionFiles(*inf.inf(), *queue.state(), section, source_root, copy_flags)) {
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool SetupScanFileQueue(const FileQueue& queue, FileCallback callback, void* context) {
  if (!queue) return Fail(ERROR_INVALID_HANDLE);
  for (const QueuedCopy& copy : queue.state()->copies) {
    // A nonzero answer stops the scan and becomes the last error, so the callback chooses the code
    // the caller sees. The files themselves are not touched.
    if (const uint32_t answer = callback(context, SPFILENOTIFY_QUEUESCAN, copy.paths);
        answer != 0) {
      return Fail(answer);
    }
  }
  return true;
}

std::unique_ptr<DefaultQueueContext> SetupInitDefaultQueueCallback(uintptr_t owner) {
  if (FaultHit(FaultCall::kSetupInitDefaultQueueCallback)) return nullptr;
  auto context = std::make_unique<DefaultQueueContext>();
  context->owner = owner;
  return context;
}

// The unattended answers: a target newer than its source is kept, the first copy error ends the
// commit, and everything else goes ahead. It does not read |context|.
uint32_t SetupDefaultQueueCallback(void* context, uint32_t notification, const FilePaths& paths) {
  switch (notification) {
    case SPFILENOTIFY_TARGETNEWER:
      return FILEOP_SKIP;
    case SPFILENOTIFY_COPYERROR:
      return FILEOP_ABORT;
    default:
      return FILEOP_DOIT;
  }
}

bool SetupCommitFileQueue(uintptr_t owner, FileQueue& queue, FileCallback callback, void* context) {
  if (FaultHit(FaultCall::kSetupCommitFileQueue)) return false;
  if (!queue) return Fail(ERROR_INVALID_HANDLE);
  if (callback == nullptr) callback = &SetupDefaultQueueCallback;
  FileQueueState& state = *queue.state();
  // A second commit is refused, so callbacks and copies cannot run twice for the same queue.
  if (state.committed) return Fail(ERROR_INVALID_PARAMETER);
  state.committed = true;
  // Runs in the order of queueing, so if two entries have the same target, the later one meets the
  // file the earlier one left.
  for (const QueuedCopy& copy : state.copies) {
    if (const uint32_t error = CommitCopy(copy, callback, context); error != ERROR_SUCCESS) {
      return Fail(error);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---------------------------------------------------------------------------
// Services.

namespace {

// Reads "AddService = name,flags,section", where field 3 names the section that describes the
// service. ServiceType, StartType, ErrorControl and ServiceBinary are required; DisplayName and
// Description are optional. All values are checked before the service manager is opened, so a bad
// section changes no record.
bool AddService(const InfFile& inf, const InfLine& line) {
  const std::u16string name = Field(line, 1);
  const std::u16string install = Field(line, 3);
  if (name.empty()) return Fail(ERROR_BAD_SERVICE_INSTALLSECT);
  const InfSection* s = FindSection(inf, install);
  if (s == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
  auto value = [s](std::u16string_view key) -> std::optional<std::u16string> {
    for (const InfLine& l : s->lines) {
      if (EqualsIgnoreCase(l.key, key)) return Field(l, 1);
    }
    return std::nullopt;
  };
  const std::optional<std::u16string> type_text = value(u"ServiceType");
  const std::optional<std::u16string> start_text = value(u"StartType");
  const std::optional<std::u16string> error_text = value(u"ErrorControl");
  const std::optional<std::u16string> binary = value(u"ServiceBinary");
  if (!type_text || !start_text || !error_text || !binary || binary->empty()) {
    return Fail(ERROR_BAD_SERVICE_INSTALLSECT);
  }
  // Both notations work: "0x10" and "16" each give SERVICE_WIN32_OWN_PROCESS.
  const std::optional<uint32_t> type = ParseNumber(*type_text);
  const std::optional<uint32_t> start = ParseNumber(*start_text);
  const std::optional<uint32_t> error_control = ParseNumber(*error_text);
  if (!type || !start || !error_control) return Fail(ERROR_BAD_SERVICE_INSTALLSECT);
  const std::u16string display = value(u"DisplayName").value_or(u"");
  ScHandle manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  ScHandle service = CreateService(manager, name, display, SERVICE_ALL_ACCESS, *type, *start,
                                   *error_control, *binary);
  if (!service) {
    // An existing service is updated instead, so installing the same INF again refreshes its
    // record. Other errors end the directive, among them that of a record still marked for
    // deletion, which can be neither created nor opened.
    if (GetLastError() != ERROR_SERVICE_EXISTS) return false;
    service = OpenService(manager, name, SERVICE_ALL_ACCESS);
    if (!service || !ChangeServiceConfig(service, *type, *start, *error_control, binary->c_str(),
                                         display.c_str())) {
      return false;
    }
  }
  // Without a Description line an existing description stays; a line with an empty value clears
  // it.
  if (std::optional<std::u16string> description = value(u"Description")) {
    if (!ChangeServiceConfig2(service, SERVICE_CONFIG_DESCRIPTION, *description)) return false;
  }
  return true;
}

bool DelService(const InfLine& line) {
  ScHandle manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  ScHandle service = OpenService(manager, Field(line, 1), SERVICE_ALL_ACCESS);
  // A service that does not exist counts as deleted, so the directive can be repeated.
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS status;
  (void)ControlService(service, SERVICE_CONTROL_STOP, &status);
  // The stop before this only sends the request and does not wait, and its result is ignored
  // because the service may not be running. If the process still lives, the record is just marked
  // and goes once the service has stopped; until then an AddService of the same name fails.
  return DeleteService(service);
}

}  // namespace

bool SetupInstallServicesFromInfSection(const InfHandle& inf, std::u16string_view section,
                                        uint32_t flags) {
  if (FaultHit(FaultCall::kSetupInstallServicesFromInfSection, section)) return false;
  if (!inf) return Fail(ERROR_INVALID_HANDLE);
  const InfSection* s = FindSection(*inf.inf(), section);
  if (s == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
  // Directives run in file order and the first failure ends the call; lines with other keys are
  // passed over.
  for (const InfLine& line : s->lines) {
    if (EqualsIgnoreCase(line.key, u"AddService")) {
      if (!AddService(*inf.inf(), line)) return false;
    } else if (EqualsIgnoreCase(line.key, u"DelService")) {
      if (!DelService(line)) return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// ---------------------------------------------------------------------------
// Registry entries.

namespace {

// Opens or creates the key a line names: root and subkey.
uint32_t OpenLineKey(std::u16string_view root, std::u16string_view subkey,
                     const RegKey* relative_key, bool create, RegKey* key) {
  // Returns the error code instead of setting the last error, so that callers can accept
  // ERROR_FILE_NOT_FOUND and pass other codes to Fail.
  std::u16string path(subkey);
  RegRoot hive = RegRoot::kNone;
  if (EqualsIgnoreCase(root, u"HKLM")) {
    hive = HKEY_LOCAL_MACHINE;
  } else if (EqualsIgnoreCase(root, u"HKCU")) {
    hive = HKEY_CURRENT_USER;
  } else if (EqualsIgnoreCase(root, u"HKCR")) {
    hive = HKEY_LOCAL_MACHINE;
    // Classes live below the machine hive here: "HKCR,.txt" opens HKLM\Software\Classes\.txt.
    path = JoinPath(u"Software\\Classes", path);
  } else if (EqualsIgnoreCase(root, u"HKR")) {
    // HKR is relative to a key only the caller knows, so such a line fails when none was given.
    if (relative_key == nullptr || !*relative_key) return ERROR_INVALID_PARAMETER;
    return create ? RegCreateKeyEx(*relative_key, path, KEY_ALL_ACCESS, key)
                  : RegOpenKeyEx(*relative_key, path, KEY_ALL_ACCESS, key);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return create ? RegCreateKeyEx(hive, path, KEY_ALL_ACCESS, key)
                : RegOpenKeyEx(hive, path, KEY_ALL_ACCESS, key);
}

// Writes each unit low byte first, as registry strings are stored, whatever the host's byte order:
// "A" becomes 41 00. It adds no terminator.
void PutUnits(std::vector<uint8_t>* out, std::u16string_view text) {
  for (char16_t c : text) {
    out->push_back(static_cast<uint8_t>(c));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
}

// The bytes of a REG_MULTI_SZ |existing| (parsed within its byte count,
// ParseMultiString) with each of |more| added that is not an entry yet.
// Every entry kept keeps its units.
std::vector<uint8_t> AppendEntries(std::span<const uint8_t> existing,
                                   const std::vector<std::u16string>& more) {
  std::vector<std::u16string> entries = ParseMultiString(existing);
  for (const std::u16string& m : more) {
    // Skips empty strings, since an empty entry would end a REG_MULTI_SZ early. The comparison is
    // exact, so "Foo" and "foo" are two entries: "A","B" with "B","C" added gives "A","B","C".
    if (!m.empty() && std::find(entries.begin(), entries.end(), m) == entries.end()) {
      entries.push_back(m);
    }
  }
  return StoreMultiString(entries);
}

// The fields are root, subkey, value name, flags, then the data from field 5 on. Missing or empty
// flags mean 0. The flags first decide whether the key may be created, then whether the value is
// written at all, and last how the data is encoded.
bool AddRegLine(const InfLine& line, const RegKey* relative_key) {
  const std::u16string root = Field(line, 1);
  const std::u16string subkey = Field(line, 2);
  const std::u16string name = Field(line, 3);
  const std::optional<uint32_t> parsed_flags = line.fields.size() >= 4 && !Field(line, 4).empty()
                                                   ? ParseNumber(Field(line, 4))
                                                   : std::optional<uint32_t>(0);
  if (!parsed_flags) return Fail(ERROR_INVALID_DATA);
  const uint32_t flags = *parsed_flags;
  // The size test keeps begin() + 4 from going past the end on a short line; |values| is then
  // empty.
  std::vector<std::u16string> values(
      line.fields.size() > 4 ? line.fields.begin() + 4 : line.fields.end(), line.fields.end());
  RegKey key;
  // These two flags act only on what is there, so the key is opened and not created; otherwise a
  // delete line would leave an empty key behind.
  if ((flags & FLG_ADDREG_OVERWRITEONLY) != 0 || (flags & FLG_ADDREG_DELVAL) != 0) {
    if (uint32_t rc = OpenLineKey(root, subkey, relative_key, false, &key); rc != ERROR_SUCCESS) {
      // Nothing to overwrite or delete.
      return rc == ERROR_FILE_NOT_FOUND || Fail(rc);
    }
  } else if (uint32_t rc = OpenLineKey(root, subkey, relative_key, true, &key);
             rc != ERROR_SUCCESS) {
    return Fail(rc);
  }
  // The key was opened or created above, which is all that such a line asks for.
  if ((flags & FLG_ADDREG_KEYONLY) != 0) return true;
  if ((flags & FLG_ADDREG_DELVAL) != 0) {
    const uint32_t rc = RegDeleteValue(key, name);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || Fail(rc);
  }
  uint32_t existing_type = 0;
  uint32_t existing_size = 0;
  // Passing null for the data fetches only the type and size; both are used again when appending
  // to a REG_MULTI_SZ.
  const bool exists =
      RegQueryValueEx(key, name, &existing_type, nullptr, &existing_size) == ERROR_SUCCESS;
  if (exists && (flags & FLG_ADDREG_NOCLOBBER) != 0) return true;
  if (!exists && (flags & FLG_ADDREG_OVERWRITEONLY) != 0) return true;
  std::vector<uint8_t> data;
  uint32_t type = REG_SZ;
  switch (flags & FLG_ADDREG_TYPE_MASK) {
    case FLG_ADDREG_TYPE_MULTI_SZ: {
      type = REG_MULTI_SZ;
      std::vector<uint8_t> old;
      if (exists && (flags & FLG_ADDREG_APPEND) != 0) {
        // Entries can only be appended to a list; a value of another type is left alone and the
        // line fails.
        if (existing_type != REG_MULTI_SZ) return Fail(ERROR_INVALID_DATA);
        old.resize(existing_size);
        uint32_t size = existing_size;
        if (uint32_t rc = RegQueryValueEx(key, name, nullptr, old.data(), &size);
            rc != ERROR_SUCCESS) {
          return Fail(rc);
        }
        // The second query reports how many bytes it really delivered, which may be fewer than the
        // size asked for earlier.
        old.resize(size);
      }
      // Without the append flag |old| is empty, so the value is replaced by the line's own
      // entries, still without empty or repeated ones.
      data = AppendEntries(old, values);
      break;
    }
    case FLG_ADDREG_TYPE_EXPAND_SZ:
    case FLG_ADDREG_TYPE_SZ:
      type = (flags & FLG_ADDREG_TYPE_MASK) == FLG_ADDREG_TYPE_SZ ? REG_SZ : REG_EXPAND_SZ;
      PutUnits(&data, values.empty() ? u"" : values[0]);
      // The length is given explicitly because a view made from the literal alone would stop at
      // the zero and be empty. The terminator is part of the stored data: "AB" takes 6 bytes.
      PutUnits(&data, std::u16string_view(u"\0", 1));
      break;
    case FLG_ADDREG_TYPE_DWORD: {
      type = REG_DWORD;
      // A line without data stores 0. "0x10" is stored as the bytes 10 00 00 00.
      std::optional<uint32_t> n = ParseNumber(values.empty() ? u"0" : values[0]);
      if (!n) return Fail(ERROR_INVALID_DATA);
      data.resize(4);
      StoreLittleEndian32(data.data(), *n);
      break;
    }
    case FLG_ADDREG_TYPE_BINARY:
    case FLG_ADDREG_TYPE_NONE:
      type = (flags & FLG_ADDREG_TYPE_MASK) == FLG_ADDREG_TYPE_BINARY ? REG_BINARY : REG_NONE;
      for (const std::u16string& v : values) {
        // Each field is one byte in hexadecimal without a prefix, so "10" means 16. An empty field
        // becomes a bare "0x" and is refused, as is "100", which exceeds 0xFF.
        std::optional<uint32_t> b = ParseNumber(u"0x" + v);
        if (!b || *b > 0xFF) return Fail(ERROR_INVALID_DATA);
        data.push_back(static_cast<uint8_t>(*b));
      }
      break;
    default:
      return Fail(ERROR_INVALID_DATA);
  }
  const uint32_t rc = RegSetValueEx(key, name, type, data);
  return rc == ERROR_SUCCESS || Fail(rc);
}

bool DelRegLine(const InfLine& line, const RegKey* relative_key) {
  RegKey key;
  const uint32_t rc = OpenLineKey(Field(line, 1), Field(line, 2), relative_key, false, &key);
  // A missing key means there is nothing to delete, so the line succeeds, as it does below for a
  // missing value.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (line.fields.size() < 3) return true;  // deleting whole keys is not needed here
  const uint32_t del = RegDeleteValue(key, Field(line, 3));
  return del == ERROR_SUCCESS || del == ERROR_FILE_NOT_FOUND || Fail(del);
}

// Runs |run| for every line of every section the |directive| lines of
// |install| name.
template <typename Run>
bool ForEachNamedLine(const InfFile& inf, const InfSection& install, std::u16string_view directive,
                      Run run) {
  // |run| must set the last error before it returns false, since that ends the walk and the caller
  // passes the failure on. A section name that does not exist fails as well, but only when its
  // turn comes: the lines of the sections before it have been run by then.
  for (const InfLine& d : install.lines) {
    if (!EqualsIgnoreCase(d.key, directive)) continue;
    for (const std::u16string& name : d.fields) {
      if (name.empty()) continue;
      const InfSection* s = FindSection(inf, name);
      if (s == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
      for (const InfLine& l : s->lines) {
        if (!run(l)) return false;
      }
    }
  }
  return true;
}

}  // namespace

// Carries out the parts of an install section chosen by |flags|, in a fixed order: files, INI
// files, registry. A failure ends the call, so the registry is not touched when a copy has failed.
// Services are not part of it; they have their own call, SetupInstallServicesFromInfSection.
bool SetupInstallFromInfSection(uintptr_t owner, const InfHandle& inf, std::u16string_view section,
                                uint32_t flags, const RegKey* relative_key,
                                const char16_t* source_root, uint32_t copy_flags,
                                FileCallback callback, void* context, void* device_info_set,
                                void* device_info_data) {
  if (FaultHit(FaultCall::kSetupInstallFromInfSection, section)) return false;
  if (!inf) return Fail(ERROR_INVALID_HANDLE);
  const InfFile& f = *inf.inf();
  const InfSection* install = FindSection(f, section);
  if (install == nullptr) return Fail(ERROR_SECTION_NOT_FOUND);
  if ((flags & SPINST_FILES) != 0) {
    FileQueue queue(std::make_unique<FileQueueState>());
    // The whole section is queued before the first copy starts, so a missing copy section or an
    // unknown directory id fails with no file copied.
    if (!QueueSectionFiles(f, *queue.state(), section, source_root, copy_flags)) return false;
    // Lives on the stack, which is enough because the commit below finishes before this block
    // ends. |context| belongs to the caller's callback and is passed only together with it.
    DefaultQueueContext own{owner};
    if (!SetupCommitFileQueue(owner, queue,
                              callback != nullptr ? callback : &SetupDefaultQueueCallback,
                              callback != nullptr ? context : &own)) {
      return false;
    }
  }
  if ((flags & SPINST_INIFILES) != 0) {
    // UpdateInis sections must exist and be readable; the host keeps no INI
    // files of the system, so their lines change nothing.
    if (!ForEachNamedLine(f, *install, u"UpdateInis", [](const InfLine&) { return true; })) {
      return false;
    }
  }
  if ((flags & SPINST_REGISTRY) != 0) {
    // All DelReg lines run before any AddReg line, so a section can remove an old value and write
    // it anew. In the opposite order the deletion would take away what was just written.
    if (!ForEachNamedLine(
            f, *install, u"DelReg",
            [relative_key](const InfLine& l) { return DelRegLine(l, relative_key); }) ||
        !ForEachNamedLine(f, *install, u"AddReg", [relative_key](const InfLine& l) {
          return AddRegLine(l, relative_key);
        })) {
      return false;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform
