// QVNsvr: the backup service "Quorvane". Runs only when started as that
// service (platform/services.h); started from a console it ends at once.
#include <string>
#include <vector>

#include "engine/exports.h"
#include "service/service.h"

int main(int argc, char** argv) {
  qvn::service::SetCheckVSSFiles(&CheckVSSFiles);
  return qvn::service::ServiceProgramMain(std::vector<std::string>(argv + 1, argv + argc));
}
