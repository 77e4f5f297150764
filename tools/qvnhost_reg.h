// "qvnhost reg ...": reads and writes the host's registry from scripts.
#pragma once

// argv[0] is "reg"; returns the process exit code.
int RunRegCommand(int argc, char** argv);
