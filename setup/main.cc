// QVNinsDrv: the setup tool the product's installer runs (setup/setup_tool.h).
#include <string>
#include <vector>

#include "setup/setup_tool.h"

int main(int argc, char** argv) {
  qvn::setup::HostSetupSeams seams;
  return qvn::setup::RunInsDrv(std::vector<std::string>(argv + 1, argv + argc), seams);
}
