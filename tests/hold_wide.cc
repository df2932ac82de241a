// hold-wide FILE...: opens every named file by its wide (UTF-16) name,
// shared for reading and writing, as a program that works in UTF-16 would,
// and holds them until standard input closes. "ready" on standard output
// tells that every file has been tried. For the end-to-end tests of names
// that the ANSI code page cannot hold.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fputs("usage: hold-wide FILE...\n", stderr);
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    HANDLE file = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "hold-wide: cannot open argument %d: error %lu\n", i, GetLastError());
      failed = 1;
    }
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return failed;
}
