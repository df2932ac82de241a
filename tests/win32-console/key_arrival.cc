#include "key_arrival.h"

#include <windows.h>

#include <cstdio>

namespace {

constexpr DWORD kLimitMs = 15000;
constexpr DWORD kPollMs = 20;

// The number of key releases in the console's input, all of it looked at
// and none of it taken. A key press counts once its release is there: the
// command's runtime does not see the last event in the input, so a key whose
// release has not come yet may not be seen at all.
long releases_waiting(HANDLE input) {
  INPUT_RECORD records[256];
  DWORD count = 0;
  if (!PeekConsoleInputA(input, records, 256, &count)) return -1;
  long releases = 0;
  for (DWORD i = 0; i < count; ++i)
    if (records[i].EventType == KEY_EVENT && !records[i].Event.KeyEvent.bKeyDown) ++releases;
  return releases;
}

// Keys sent to the window go to whichever window is in front: the console's
// must be there before the test is told to send them.
bool console_in_front(DWORD start) {
  for (;;) {
    const HWND console = GetConsoleWindow();
    if (console && GetForegroundWindow() == console) return true;
    if (GetTickCount() - start >= kLimitMs) return false;
    Sleep(kPollMs);
  }
}

}  // namespace

bool wait_for_key_presses(const char* marker, long count) {
  const DWORD start = GetTickCount();
  if (!console_in_front(start)) {
    std::fputs("key wait: the console window never came to the front\n", stderr);
    return false;
  }
  // The console's input itself, also when standard input is redirected.
  HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "key wait: no console input: error %lu\n", GetLastError());
    return false;
  }
  HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "key wait: cannot create %s: error %lu\n", marker, GetLastError());
    CloseHandle(input);
    return false;
  }
  CloseHandle(file);

  long arrived = 0;
  while ((arrived = releases_waiting(input)) >= 0 && arrived < count && GetTickCount() - start < kLimitMs)
    Sleep(kPollMs);
  CloseHandle(input);
  if (arrived < count) {
    std::fprintf(stderr, "key wait: %ld of %ld key presses arrived\n", arrived < 0 ? 0 : arrived, count);
    return false;
  }
  return true;
}
