// CQVNClientApp::InitInstance: the desktop client's start-up, its one
// program loop and its end (doc/client.md).
#pragma once

namespace qvn {

inline constexpr const char16_t* kClientMutexName = u"QVNClient_Mutex_19760122";

// Runs the client with the program's arguments; the process's exit code.
// Without administrator rights (root) it says so and ends with 1; a second
// instance ends silently with 0.
int RunClientApp(int argc, char** argv);

}  // namespace qvn
