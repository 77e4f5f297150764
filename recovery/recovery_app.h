// QVNDRClient's start (CQVNDRClientApp::InitInstance): the hand-off search
// and the store's letters (recovery/core/recovery_start.h), then the restore
// dialog run modally as the program's only window (doc/recovery-client.md).
#pragma once

namespace qvn {

// The program's whole run; its exit code (0; 1 without administrator
// rights; 2 for a command line: the recovery CD starts it without one).
int RunRecoveryApp(int argc, char** argv);

}  // namespace qvn
