// Argument parsing shared by the qvnhost subcommands.
#pragma once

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

}  // namespace qvnhost
