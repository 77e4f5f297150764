// QVNsvr: the backup service "Quorvane". Runs only when started as that
// service (platform/services.h); started from a console it ends at once.
#include "service/service.h"

int main() {
  // CheckVSSFiles is bound with qvn::service::SetCheckVSSFiles once the
  // engine exports it; until then the watch thread's passes do nothing.
  return qvn::service::ServiceProgramMain();
}
