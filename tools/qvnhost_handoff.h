// "qvnhost handoff write POINT IMAGE...": the hand-off record the desktop
// client's System Recovery leaves before it reboots into the recovery CD
// (client/core/recovery_handoff.h), for a host without that client at hand.
#pragma once

// argv[0] is "handoff"; returns the process exit code.
int RunHandoffCommand(int argc, char** argv);
