// "qvnhost log [--follow]": the engine's log Log\QVN.log of the host's
// program folder (UTF-16LE, as every process of the host writes it) shown
// as UTF-8 text, one line each; --follow goes on showing the lines added,
// also after the log was moved aside to QVN.log.bak, until interrupted.
#pragma once

// argv[0] is "log"; returns the process exit code.
int RunLogCommand(int argc, char** argv);
