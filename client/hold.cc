// dravolin-hold FILE...: opens every named file through the client library in
// normal mode, as another user of the data files would, and holds them until
// standard input closes or the process is signalled. "ready" on standard
// output tells that every file has been tried. --help and --version, as the
// first argument, print on standard output and end at once.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "btrieve/client_entry.h"

typedef unsigned char PositionBlock[POSITION_BLOCK_SIZE];

static void usage() { fputs("usage: dravolin-hold FILE...\n", stderr); }

static void print_help() {
  fputs("Usage: dravolin-hold FILE...\n"
        "       dravolin-hold --help | --version\n\n"
        "Opens every FILE through the client library, as another user of the data\n"
        "files would, and holds them open until standard input closes. Prints\n"
        "\"ready\" once every file has been tried; a file that cannot be opened is\n"
        "reported with its status, and the others are held all the same.\n"
        "A file named --help or --version is written ./--help or ./--version.\n\n"
        "Exit status:\n"
        "  0  every file was held\n"
        "  1  at least one file could not be opened\n"
        "  2  no file was named\n",
        stdout);
}

static int open_shared(PositionBlock block, const char* path) {
  // The key buffer carries up to 255 characters and the terminator. A longer
  // path is sent unterminated, and the library refuses it as an invalid name.
  char key[256] = {0};
  size_t length = strlen(path);
  memcpy(key, path, length < sizeof key ? length : sizeof key);
  uint32_t dataLength = 0;
  return client_entry(OP_OPEN, block, nullptr, &dataLength, key, 255, OPEN_MODE_NORMAL);
}

// Opens every file and reports those that fail; true if all are open.
static bool open_all(char** paths, PositionBlock* blocks, int count) {
  bool allOpen = true;
  for (int i = 0; i < count; ++i) {
    int status = open_shared(blocks[i], paths[i]);
    if (status != STATUS_SUCCESS) {
      fprintf(stderr, "dravolin-hold: cannot open %s: status %d\n", paths[i], status);
      allOpen = false;
    }
  }
  return allOpen;
}

static void announce_ready() {
  fputs("ready\n", stdout);
  fflush(stdout);
}

static void wait_for_end_of_input() {
  char buffer[256];
  while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

static void close_all() {
  uint32_t dataLength = 0;
  client_entry(OP_RESET, nullptr, nullptr, &dataLength, nullptr, 255, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  // Only the first argument asks: later ones are always files.
  if (strcmp(argv[1], "--help") == 0) {
    print_help();
    return 0;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("dravolin-hold %s\n", DRAVOLIN_VERSION);
    return 0;
  }
  int count = argc - 1;
  PositionBlock* blocks = static_cast<PositionBlock*>(calloc(static_cast<size_t>(count), sizeof *blocks));
  if (blocks == nullptr) {
    fputs("dravolin-hold: out of memory\n", stderr);
    return 2;
  }
  bool allOpen = open_all(argv + 1, blocks, count);
  announce_ready();
  wait_for_end_of_input();
  close_all();
  free(blocks);
  return allOpen ? 0 : 1;
}
