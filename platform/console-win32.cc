// The command's host layer for 32-bit Windows: the host's conventions, the
// console keyboard, and the process's start and end.

#include <conio.h>
#include <io.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"

const bool host_slash_begins_path = false;
const bool host_shell_expands_wildcards = false;

// The exit code is 32 bits wide and reaches the parent whole.
const int host_exit_status_max = INT_MAX;

// The C runtime of some MinGW builds expands "*.dat" on the command line into
// the matching names before main, so that the first argument would be just
// the first file. The command expands its specification itself: the runtime
// must hand the arguments over as typed.
extern "C" {
int _dowildcard = 0;
}

// ---------------------------------------------------------------------------
// Console keyboard

bool key_waiting() {
  return _kbhit() != 0;
}

// Reached by the tests, which drive it with keys of their own.
int read_key_from(bool (*waiting)(), int (*next)(), void (*give_back)(int));

// A function or arrow key arrives as two codes, 0 or 0xE0 and the key's
// own; both belong to one key press, which is no Esc. After 0 the second
// code is always the key's own, whatever it reads as: Alt+] arrives as 0 and
// 27, and must not stop the run. But the runtime also gives 0xE0 for a typed
// character of that code (an alpha in code page 437), which has no second
// code; so after 0xE0 an Esc is given back, to be read as the Esc it most
// likely is at the next file, rather than eaten and the run not stopped.
// Either second code is taken only when a key is there: no key press makes
// the run wait.
int read_key_from(bool (*waiting)(), int (*next)(), void (*give_back)(int)) {
  if (!waiting())
    return 0;
  int key = next();
  if (key != 0 && key != 0xE0)
    return key;
  if (waiting()) {
    int second = next();
    if (key == 0xE0 && second == KEY_ESCAPE)
      give_back(second);
  }
  return 0;
}

static bool console_key_waiting() {
  return _kbhit() != 0;
}

static int console_next_key() {
  return _getch();
}

// A key given back is the next that _kbhit sees and _getch reads.
static void console_give_back(int key) {
  _ungetch(key);
}

int read_key() {
  return read_key_from(console_key_waiting, console_next_key, console_give_back);
}

// ---------------------------------------------------------------------------
// Start and end

bool output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool error_is_terminal() {
  return _isatty(_fileno(stderr)) != 0;
}

void platform_start() {}

void platform_exit(int status) {
  exit(status);
}

// ---------------------------------------------------------------------------
// The screen and job control

// In the ANSI code pages the bytes 0x80 to 0x9F are printable characters (in
// 1252, "€" and "›" among them), and the console acts on none of them; a
// DBCS code page's second bytes never fall below 0x40. Only the C0 controls
// and DEL act on the screen.
size_t terminal_character_length(const char* text, bool* control) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  *control = c < 0x20 || c == 0x7F;
  return 1;
}

// A console process is never stopped by its job: there is nothing to hold.
void hold_stops() {}

void allow_stops() {}
