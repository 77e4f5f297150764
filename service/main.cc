// QVNsvr: the backup service "Quorvane". Runs only when started as that
// service (platform/services.h); started from a console it ends at once.
#include "engine/exports.h"
#include "service/service.h"

int main() {
  qvn::service::SetCheckVSSFiles(&CheckVSSFiles);
  return qvn::service::ServiceProgramMain();
}
