// qvntest_logger N TAG: loads the engine and writes N log lines "TAG i".
#include <cstdlib>
#include <string>

#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  qvn::DllMain();
  const int n = std::atoi(argv[1]);
  const std::u16string tag = platform::FromUtf8(argv[2]);
  for (int i = 0; i < n; ++i) qvn::WriteLog(qvn::LOG_INFO, u"%s %d", tag, i);
  return 0;
}
