// "qvnhost volume ...": makes, lists, mounts and removes the host's NTFS
// volumes (doc/volumes.md).
#pragma once

// argv[0] is "volume"; returns the process exit code.
int RunVolumeCommand(int argc, char** argv);
