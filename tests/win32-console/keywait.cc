// keywait MARKER COUNT: creates the file MARKER and waits until COUNT key
// presses are waiting in the console's input, without reading them, so that
// the program started after it finds them there. Ends with status 0 when
// they came, 1 when they did not, 2 after a usage error.

#include <cstdio>
#include <cstdlib>

#include "key_arrival.h"

int main(int argc, char** argv) {
  char* end = nullptr;
  const long count = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || *end != 0 || count < 1) {
    std::fputs("usage: keywait MARKER COUNT\n", stderr);
    return 2;
  }
  return wait_for_key_presses(argv[1], count) ? 0 : 1;
}
