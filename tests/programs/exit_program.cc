// qvntest_exit CODE: exits with CODE (a child for the launcher's tests).
#include <cstdlib>

int main(int argc, char** argv) { return argc > 1 ? std::atoi(argv[1]) : 0; }
