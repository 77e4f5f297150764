// "qvnhost disk ...": the disks the VHD attach library attached (platform/attach.h,
// doc/mount.md): list them, detach one or all (the host's teardown when the
// shared record of mounts is gone while disks stay attached).
#pragma once

// argv[0] is "disk"; returns the process exit code.
int RunDiskCommand(int argc, char** argv);
