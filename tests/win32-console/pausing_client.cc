// A client library for the keyboard tests, built as wbtrv32.dll in a
// directory of its own. Every file is free: every request succeeds. At one
// exclusive open it stops and waits for keys, so that a test can press them
// while the command is in the middle of its walk, at a point it knows:
//   PAUSE_AT_OPEN  the open to wait in, counted from 1;
//   PAUSE_MARKER   the file it creates when it begins to wait;
//   PAUSE_KEYS     the number of key presses to wait for (1 when unset).

#include <windows.h>

#include <cstdlib>

#include "btrieve/client_entry.h"
#include "key_arrival.h"

namespace {

long number_from_environment(const char* name, long fallback) {
  char value[32];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  if (length == 0 || length >= sizeof value) return fallback;
  return std::strtol(value, nullptr, 10);
}

}  // namespace

extern "C" int CLIENT_ENTRY_CALL client_entry(uint16_t operation, void* /*positionBlock*/, void* /*dataBuffer*/,
                                              uint32_t* /*dataLength*/, void* /*keyBuffer*/, uint8_t /*keyLength*/,
                                              int8_t keyNumber) {
  static long opens = 0;
  if (operation != OP_OPEN || keyNumber != OPEN_MODE_EXCLUSIVE) return STATUS_SUCCESS;
  if (++opens == number_from_environment("PAUSE_AT_OPEN", 0)) {
    char marker[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("PAUSE_MARKER", marker, sizeof marker);
    // The command's output then shows that the keys never came.
    if (length == 0 || length >= sizeof marker || !wait_for_key_presses(marker, number_from_environment("PAUSE_KEYS", 1)))
      return STATUS_IO_ERROR;
  }
  return STATUS_SUCCESS;
}
