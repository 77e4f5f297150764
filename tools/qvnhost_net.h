// "qvnhost account ..." and "qvnhost share ...": the host's account table and
// share table (doc/accounts.md, doc/network.md).
#pragma once

// argv[0] is "account"; returns the process exit code.
int RunAccountCommand(int argc, char** argv);
// argv[0] is "share"; returns the process exit code.
int RunShareCommand(int argc, char** argv);
