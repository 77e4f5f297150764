// QVNClient: the desktop client in the notification area.
#include "client/ui/client_app.h"

int main(int argc, char** argv) { return qvn::RunClientApp(argc, argv); }
