// "qvnhost pe ...": the host as the computer started from the recovery CD
// (platform/windows_pe.h, doc/host.md "Windows PE"): enter the profile, run
// the CD's start script as Windows PE does, leave it (Windows again).
#pragma once

// argv[0] is "pe"; returns the process exit code.
int RunPeCommand(int argc, char** argv);
