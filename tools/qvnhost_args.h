// Argument parsing and checks shared by the qvnhost subcommands. Every group
// keeps the usage convention of platform/usage.h: "--help" prints its usage
// and exits 0; wrong arguments give a line naming what is wrong and the
// usage on standard error, exit 2; a value that is checked and refused (a
// missing folder, a bad computer name) a line on standard error, exit 1.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/usage.h"

namespace qvnhost {

// A drive argument: "C", "c" or "C:". False for anything else.
inline bool ParseLetter(const char* text, char16_t* letter) {
  if (text == nullptr || text[0] == 0) return false;
  const char c = static_cast<char>(text[0] & ~0x20);
  if (c < 'A' || c > 'Z') return false;
  if (text[1] != 0 && !(text[1] == ':' && text[2] == 0)) return false;
  *letter = static_cast<char16_t>(c);
  return true;
}

// True when a group's command word (argv[1]) or the word after it asks for
// help; argv[0] is the group's own word ("volume").
inline bool AsksHelp(int argc, char** argv) {
  return (argc > 1 && platform::IsHelpArgument(argv[1])) ||
         (argc > 2 && platform::IsHelpArgument(argv[2]));
}

// The absolute path of |value|, given to |option|, when it is an existing
// folder; empty after a line on standard error when it is not.
inline std::string ExistingFolder(const char* option, const std::string& value) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(value, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    std::fprintf(stderr, "qvnhost: %s %s: no such folder\n", option, value.c_str());
    return {};
  }
  return path.string();
}

// The system's rules for a computer name, which it reports as its NetBIOS
// name and makes a store folder of: 1 to 15 characters, none of
// \ / : * ? " < > | or a control character, not dots alone. Empty when
// |name| keeps them, else the rule it breaks.
inline std::string ComputerNameProblem(std::u16string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > 15) return "it is longer than 15 characters";
  if (name.find_first_not_of(u'.') == std::u16string_view::npos) return "it is dots alone";
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F) return "it holds a control character";
    if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) {
      return "it holds one of \\ / : * ? \" < > |";
    }
  }
  return {};
}

}  // namespace qvnhost
