// "qvnhost aik install [FOLDER]": links the stand-in Windows AIK kit found
// beside the qvnhost executable (<its folder>/aik) into the Windows-form
// Tools folder FOLDER, "C:\Program Files\Windows AIK\Tools" by default
// (doc/aik.md).
#pragma once

// argv[0] is "aik"; returns the process exit code.
int RunAikCommand(int argc, char** argv);
