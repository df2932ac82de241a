// stand-in: takes the place of another program in the recipe tests, under
// the name of the program it replaces. Copied as NAME.exe, it writes the
// bytes of NAME.out beside it to standard output and those of NAME.err to
// standard error, then exits with the code written in NAME.status, which
// may be negative, as the code of a program that Windows could not start
// is. A file that is not there means no output, or the code 0. Where
// NAME.wait is there, it makes NAME.waiting before it exits, and waits
// until NAME.wait is gone (two minutes at most): the test may then change
// things as if between this program's run and the next step of the recipe.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace {

// Copies the file at PATH to STREAM, byte for byte.
void copy_file(const char* path, FILE* stream) {
  FILE* file = std::fopen(path, "rb");
  if (!file)
    return;
  _setmode(_fileno(stream), _O_BINARY);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    std::fwrite(buffer, 1, got, stream);
  std::fclose(file);
  std::fflush(stream);
}

}  // namespace

int main() {
  char path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || length < 4 || _stricmp(path + length - 4, ".exe") != 0) {
    std::fputs("stand-in: cannot tell its own name\n", stderr);
    return 2;
  }
  char* suffix = path + length - 4;
  std::strcpy(suffix, ".out");
  copy_file(path, stdout);
  std::strcpy(suffix, ".err");
  copy_file(path, stderr);
  std::strcpy(suffix, ".wait");
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
    char waiting[MAX_PATH + 16];
    std::strcpy(waiting, path);
    std::strcpy(waiting + (suffix - path), ".waiting");
    const HANDLE made = CreateFileA(waiting, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE)
      CloseHandle(made);
    for (int waited = 0; waited < 2400 && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; ++waited)
      Sleep(50);
  }
  std::strcpy(suffix, ".status");
  long code = 0;
  if (FILE* file = std::fopen(path, "r")) {
    if (std::fscanf(file, "%ld", &code) != 1)
      code = 2;
    std::fclose(file);
  }
  ExitProcess(static_cast<UINT>(code));
}
