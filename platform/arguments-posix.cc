// The command line on POSIX hosts: the arguments come in the same bytes in
// which files are named, and are read as they are.

#include "platform/platform.h"

void host_arguments(int*, char***) {}
