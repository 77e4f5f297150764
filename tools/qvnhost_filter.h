// "qvnhost filter ..." and the filter's "qvnhost volume" commands: the host's
// volume filter daemon, its enabling in the volume class's UpperFilters, and
// test writes through it (doc/filter.md).
#pragma once

// argv[0] is "filter" or "volume"; returns the process exit code.
int RunFilterCommand(int argc, char** argv);
// True for the "volume" commands that belong to the filter: "volume write"
// and "volume mount X: --filter". argv[0] is "volume".
bool IsFilterVolumeCommand(int argc, char** argv);
