// qvntest_recording_client: stands in for QVNClient where a test installs it
// under that name: it appends "QVNClient" and its arguments to the host's
// commands.log, as the stand-in programs record theirs, and exits 0.
#include "platform/standins/command_log.h"

int main(int argc, char** argv) {
  standins::RecordCommandLine("QVNClient", argc, argv);
  return 0;
}
