// qvnhost reg: the host's registry from the command line (doc/registry.md).
//
//   qvnhost reg get    <HKLM|HKCU>\<key> <value>
//   qvnhost reg set    <HKLM|HKCU>\<key> <value> <sz|expand_sz|multi_sz|dword|qword|binary> <data>
//   qvnhost reg list   <HKLM|HKCU>[\<key>]
//   qvnhost reg delete <HKLM|HKCU>\<key> [<value>]
//
// A value prints as its type, a tab and its data: strings as text (the
// strings of a REG_MULTI_SZ joined by "\0"), REG_DWORD and REG_QWORD in
// decimal, anything else in lower-case hex. "list" prints the subkeys (one
// per line, ending in '\'), then one line "<name>\t<type>\t<data>" per value,
// the default value named "(Default)". An empty <value> argument ("") names
// the default value.
#include "tools/qvnhost_reg.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

namespace {

using platform::RegKey;
using platform::RegRoot;

constexpr const char* kUsage =
    "usage: qvnhost reg get <HKLM|HKCU>\\<key> <value>\n"
    "       qvnhost reg set <HKLM|HKCU>\\<key> <value>"
    " <sz|expand_sz|multi_sz|dword|qword|binary> <data>\n"
    "       qvnhost reg list <HKLM|HKCU>[\\<key>]\n"
    "       qvnhost reg delete <HKLM|HKCU>\\<key> [<value>]\n"
    "  the settings are HKLM\\Software\\Quorvane (Destination, Source as multi_sz;\n"
    "  Frequency, MaintainTime ... as dword)\n";

int Usage(const std::string& complaint = {}) { return platform::UsageError(kUsage, complaint); }

// Covers the errors an operator is likely to meet. Other codes become plain "error", which is
// enough because Failed prints the number after the text.
const char* ErrorName(uint32_t error) {
  switch (error) {
    case platform::ERROR_FILE_NOT_FOUND:
      return "not found";
    case platform::ERROR_ACCESS_DENIED:
      return "access denied";
    case platform::ERROR_INVALID_HANDLE:
      return "invalid handle";
    case platform::ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    case platform::ERROR_BUSY:
      return "registry busy";
    case platform::ERROR_REGISTRY_CORRUPT:
      return "registry corrupt";
    case platform::ERROR_KEY_DELETED:
      return "key deleted";
    default:
      return "error";
  }
}

// Prints the failed step, the key (with the value name where there is one), the error text and its
// number to stderr, then returns 1 so that a command can report and leave in one statement. Stdout
// stays free for data that scripts parse.
int Failed(const char* what, const std::string& name, uint32_t error) {
  std::fprintf(stderr, "qvnhost reg: %s %s: %s (%u)\n", what, name.c_str(), ErrorName(error),
               error);
  return 1;
}

// "HKLM\Software\Quorvane" -> the root and "Software\Quorvane".
bool ParseKey(const std::string& text, RegRoot* root, std::u16string* subkey) {
  const size_t slash = text.find('\\');
  const std::u16string head = platform::FromUtf8(text.substr(0, slash));
  if (platform::EqualsIgnoreCase(head, u"HKLM") ||
      platform::EqualsIgnoreCase(head, u"HKEY_LOCAL_MACHINE")) {
    *root = RegRoot::kLocalMachine;
  } else if (platform::EqualsIgnoreCase(head, u"HKCU") ||
             platform::EqualsIgnoreCase(head, u"HKEY_CURRENT_USER")) {
    *root = RegRoot::kCurrentUser;
  } else {
    return false;
  }
  *subkey =
      slash == std::string::npos ? std::u16string() : platform::FromUtf8(text.substr(slash + 1));
  return true;
}

// An unlisted type keeps its number in the name, for example REG_TYPE_8 for 8, so the output still
// tells unusual types apart.
std::string TypeName(uint32_t type) {
  switch (type) {
    case platform::REG_NONE:
      return "REG_NONE";
    case platform::REG_SZ:
      return "REG_SZ";
    case platform::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case platform::REG_BINARY:
      return "REG_BINARY";
    case platform::REG_DWORD:
      return "REG_DWORD";
    case platform::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case platform::REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_TYPE_" + std::to_string(type);
  }
}

// Each byte gives two digits, high half first: 0xA3 becomes "a3". ParseHex reads this form back,
// so the printed data of a REG_BINARY value can be passed to "set" with type binary.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Joins stored bytes into UTF-16 units, low byte first. Registry data can have an odd length; the
// i + 1 test then drops the last byte instead of reading past the end, so 5 bytes give 2 units.
std::u16string Units(const std::vector<uint8_t>& bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(platform::LoadLittleEndian16(&bytes[i])));
  }
  return units;
}

// Turns raw value data into the text that Get and List print. The stored type is merely a label
// and need not match the data, so a number with the wrong length leaves the switch and is shown as
// hex.
std::string FormatData(uint32_t type, const std::vector<uint8_t>& bytes) {
  switch (type) {
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ: {
      const std::u16string units = Units(bytes);
      // Cuts at the first zero, which hides the terminator and whatever follows it. Data stored
      // without a terminator is also accepted: find returns npos and substr keeps the whole
      // string.
      return platform::ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
    }
    case platform::REG_MULTI_SZ: {
      // The strings up to the terminator: an empty string ends the list.
      const std::u16string units = Units(bytes);
      std::string text;
      size_t start = 0;
      // For the units a b 0 c 0 0, the first pass takes "ab" and moves start to 3, the second
      // takes "c" and moves it to 5, and the third finds a zero right at start and stops. The
      // result is ab\0c.
      for (bool first = true; start < units.size(); first = false) {
        size_t end = units.find(u'\0', start);
        // The last string may lack its zero; it then runs to the end of the data, and the next
        // start lies past the end, which ends the loop.
        if (end == std::u16string::npos) end = units.size();
        if (end == start) break;
        // The separator is two visible characters, a backslash and a 0, not a zero byte, which
        // would cut the text short in the %s of the callers.
        if (!first) text += "\\0";
        text += platform::ToUtf8(std::u16string_view(units).substr(start, end - start));
        start = end + 1;
      }
      return text;
    }
    case platform::REG_DWORD:
      // The length check must come before the load, which reads four bytes whatever the vector
      // holds.
      if (bytes.size() == 4) return std::to_string(platform::LoadLittleEndian32(bytes.data()));
      break;
    case platform::REG_QWORD:
      if (bytes.size() == 8) return std::to_string(platform::LoadLittleEndian64(bytes.data()));
      break;
    default:
      break;
  }
  return Hex(bytes);
}

// Parses a whole argument as a number no larger than max. On false, *value is left untouched.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // Both cases need their own test, since strtoull would let them through: an empty text yields 0
  // with *end already zero, and "-1" wraps round to the largest value.
  if (text.empty() || text[0] == '-') return false;
  // strtoull sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise reject a good number. For a qword this is the one overflow test that works, because
  // v can't exceed UINT64_MAX.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, but a leading zero means
  // octal, so "010" gives 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v > max) return false;
  *value = v;
  return true;
}

// Takes upper and lower case digits without separators; "fF" gives 15 * 16 + 15 = 255. Empty text
// is valid and gives no bytes, which makes an empty binary value. After a bad digit, bytes may
// already hold the earlier pairs, so use it only on true.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// The bytes of <data> as <type> stores them; false for a bad type or data.
bool EncodeData(const std::string& type_text, const std::string& data, uint32_t* type,
                std::vector<uint8_t>* bytes) {
  if (type_text == "sz" || type_text == "expand_sz" || type_text == "multi_sz") {
    *type = type_text == "sz"          ? platform::REG_SZ
            : type_text == "expand_sz" ? platform::REG_EXPAND_SZ
                                       : platform::REG_MULTI_SZ;
    // One string with one terminating zero, (length + 1) x 2 bytes; for
    // multi_sz that is how the system itself stores its one-path values.
    const std::u16string text = platform::FromUtf8(data);
    // The zero fill supplies the terminator, since the loop writes just the characters. "ab" takes
    // (2 + 1) * 2 = 6 bytes: 61 00 62 00 00 00.
    bytes->assign((text.size() + 1) * 2, 0);
    for (size_t i = 0; i < text.size(); ++i) {
      platform::StoreLittleEndian16(&(*bytes)[2 * i], text[i]);
    }
    return true;
  }
  uint64_t value = 0;
  if (type_text == "dword") {
    *type = platform::REG_DWORD;
    if (!ParseNumber(data, UINT32_MAX, &value)) return false;
    bytes->resize(4);
    platform::StoreLittleEndian32(bytes->data(), static_cast<uint32_t>(value));
    return true;
  }
  if (type_text == "qword") {
    *type = platform::REG_QWORD;
    if (!ParseNumber(data, UINT64_MAX, &value)) return false;
    bytes->resize(8);
    platform::StoreLittleEndian64(bytes->data(), value);
    return true;
  }
  if (type_text == "binary") {
    *type = platform::REG_BINARY;
    return ParseHex(data, bytes);
  }
  return false;
}

int BadKey(const std::string& text) {
  return Usage("qvnhost reg: " + text + ": the key must start with HKLM\\ or HKCU\\");
}

int Get(const std::string& key_text, const std::string& value_text) {
  RegRoot root;
  std::u16string subkey;
  if (!ParseKey(key_text, &root, &subkey)) return BadKey(key_text);
  RegKey key;
  uint32_t error = platform::RegOpenKeyEx(root, subkey, platform::KEY_READ, &key);
  if (error != platform::ERROR_SUCCESS) return Failed("cannot open", key_text, error);
  const std::u16string name = platform::FromUtf8(value_text);
  uint32_t type = 0;
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  // The value may grow between the two reads; ask again until it fits.
  do {
    error = platform::RegQueryValueEx(key, name, &type, nullptr, &size);
    if (error != platform::ERROR_SUCCESS) break;
    bytes.resize(size);
    error = platform::RegQueryValueEx(key, name, &type, bytes.data(), &size);
  } while (error == platform::ERROR_MORE_DATA);
  if (error != platform::ERROR_SUCCESS) {
    return Failed("cannot read", key_text + " " + value_text, error);
  }
  bytes.resize(size);
  std::printf("%s\t%s\n", TypeName(type).c_str(), FormatData(type, bytes).c_str());
  return 0;
}

int Set(const std::string& key_text, const std::string& value_text, const std::string& type_text,
        const std::string& data) {
  RegRoot root;
  std::u16string subkey;
  if (!ParseKey(key_text, &root, &subkey)) return BadKey(key_text);
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  if (!EncodeData(type_text, data, &type, &bytes)) {
    return Usage("qvnhost reg: bad " + type_text + " data: " + data);
  }
  RegKey key;
  uint32_t error = platform::RegCreateKeyEx(root, subkey, platform::KEY_WRITE, &key);
  if (error != platform::ERROR_SUCCESS) return Failed("cannot create", key_text, error);
  error = platform::RegSetValueEx(key, platform::FromUtf8(value_text), type, bytes);
  if (error != platform::ERROR_SUCCESS) {
    return Failed("cannot write", key_text + " " + value_text, error);
  }
  return 0;
}

int List(const std::string& key_text) {
  RegRoot root;
  std::u16string subkey;
  if (!ParseKey(key_text, &root, &subkey)) return BadKey(key_text);
  RegKey key;
  uint32_t error = platform::RegOpenKeyEx(root, subkey, platform::KEY_READ, &key);
  if (error != platform::ERROR_SUCCESS) return Failed("cannot open", key_text, error);
  std::u16string name;
  for (uint32_t i = 0; (error = platform::RegEnumKeyEx(key, i, &name)) == platform::ERROR_SUCCESS;
       ++i) {
    std::printf("%s\\\n", platform::ToUtf8(name).c_str());
  }
  if (error != platform::ERROR_NO_MORE_ITEMS) return Failed("cannot list", key_text, error);
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0;
       (error = platform::RegEnumValue(key, i, &name, &type, &bytes)) == platform::ERROR_SUCCESS;
       ++i) {
    std::printf("%s\t%s\t%s\n", name.empty() ? "(Default)" : platform::ToUtf8(name).c_str(),
                TypeName(type).c_str(), FormatData(type, bytes).c_str());
  }
  if (error != platform::ERROR_NO_MORE_ITEMS) return Failed("cannot list", key_text, error);
  return 0;
}

int Delete(const std::string& key_text, const char* value_text) {
  RegRoot root;
  std::u16string subkey;
  if (!ParseKey(key_text, &root, &subkey)) return BadKey(key_text);
  if (value_text == nullptr) {
    const uint32_t error = platform::RegDeleteKey(root, subkey);
    if (error != platform::ERROR_SUCCESS) return Failed("cannot delete", key_text, error);
    return 0;
  }
  RegKey key;
  uint32_t error = platform::RegOpenKeyEx(root, subkey, platform::KEY_WRITE, &key);
  if (error != platform::ERROR_SUCCESS) return Failed("cannot open", key_text, error);
  error = platform::RegDeleteValue(key, platform::FromUtf8(value_text));
  if (error != platform::ERROR_SUCCESS) {
    return Failed("cannot delete", key_text + " " + value_text, error);
  }
  return 0;
}

}  // namespace

int RunRegCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "get" && argc == 4) return Get(argv[2], argv[3]);
  if (command == "set" && argc == 6) return Set(argv[2], argv[3], argv[4], argv[5]);
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "delete" && (argc == 3 || argc == 4)) {
    return Delete(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  return Usage();
}
