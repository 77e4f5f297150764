// QVNDRClient: the recovery client the recovery CD starts in Windows PE.
#include "recovery/recovery_app.h"

int main(int argc, char** argv) { return qvn::RunRecoveryApp(argc, argv); }
