// qvntest_password NAME: reads a password from standard input (one line) and
// stores it enciphered as value NAME of the settings key, as the client does,
// so that tests of the engine (which only deciphers) can give it an account.
#include <iostream>
#include <string>

#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qvntest_password NAME < password\n";
    return 2;
  }
  std::string plain;
  std::getline(std::cin, plain);
  platform::RegKey key;
  if (qvn::CreateSettingsKey(platform::KEY_ALL_ACCESS, &key) != platform::ERROR_SUCCESS) return 1;
  return qvn::WritePlainPassword(key, platform::FromUtf8(argv[1]), platform::FromUtf8(plain)) ==
                 platform::ERROR_SUCCESS
             ? 0
             : 1;
}
