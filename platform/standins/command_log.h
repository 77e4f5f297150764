// What every stand-in program does first: append the command line it received
// to <host root>/commands.log, one line each, arguments quoted where needed.
#pragma once

#include <fstream>
#include <string>

#include "platform/host.h"

namespace standins {

// One argument as a command line holds it: quoted when it has a blank or is empty.
inline std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline void RecordCommandLine(const char* program, int argc, char** argv) {
  std::string line = program;
  for (int i = 1; i < argc; ++i) line += " " + Quoted(argv[i]);
  std::ofstream log(platform::HostPath("commands.log"), std::ios::app | std::ios::binary);
  log << line << "\n";
}

}  // namespace standins
