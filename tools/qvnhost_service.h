// "qvnhost service install|start|stop|status|remove": the backup service
// "Quorvane" (QVNsvr of the host's program folder) in the host's service
// records (doc/services.md), as the setup tool will register it: install
// registers it for automatic start, start and stop wait until it runs or has
// stopped, status shows its state, process and log and the times of the last
// weekly and daily jobs, remove deletes the record.
#pragma once

// argv[0] is "service"; returns the process exit code.
int RunServiceCommand(int argc, char** argv);
