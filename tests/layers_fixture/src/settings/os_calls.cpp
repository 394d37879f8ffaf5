// A file of the layer check's own test: the operating system's headers, which only platform/
// may include.
#include <csignal>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <cstdio>
#include <string>
