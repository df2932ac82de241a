// The command's host layer for 32-bit Windows.

#include <conio.h>
#include <io.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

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
// Enumeration
//
// The entries are read through the wide interface and their names converted
// to the ANSI code page here, in which the command and the client library
// name files. The ANSI interface would convert with best fit: a character
// that the code page lacks becomes a look-alike, so that a name of "A", "A"
// with a macron and ".DAT" comes back as "AA.DAT", the name of another file,
// and the file itself is never probed. Here a name that does not convert
// exactly is replaced by the entry's short name, which the ANSI interface
// can always name and opens as the same file. An entry without a short name
// is marked: its name is shown, never opened.

// The failure that ended the last enumeration call, or 0.
static DWORD enumerationError;

// Converts a wide name into buffer; false when the code page cannot hold it
// exactly or it does not fit. A UTF-8 code page holds every character, and
// the system refuses the no-best-fit flag and the default-character check
// for it; only a stray surrogate, which no encoding holds, fails there.
static bool to_ansi(const wchar_t* wide, char* buffer, int size) {
  if (GetACP() == CP_UTF8)
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, buffer, size, nullptr, nullptr) > 0;
  BOOL usedDefault = FALSE;
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, buffer, size, nullptr, &usedDefault);
  return length > 0 && !usedDefault;
}

// The name as converted, each character that the code page lacks as its
// default character ("?"), cut to fit: a text to show, not to open.
static void to_ansi_shown(const wchar_t* wide, char* name, size_t size) {
  char converted[4 * ENTRY_NAME_SIZE];   // a character may take up to four bytes
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  if (WideCharToMultiByte(CP_ACP, flags, wide, -1, converted, sizeof converted, nullptr, nullptr) <= 0)
    memcpy(converted, "?", 2);
  size_t length = strnlen(converted, size - 1);
  memcpy(name, converted, length);
  name[length] = 0;
}

// Reached by the tests as well, which cannot make a file without a short
// name under every host.
void fill_entry_from_wide(DirectoryEntry* entry, const WIN32_FIND_DATAW* found);

void fill_entry_from_wide(DirectoryEntry* entry, const WIN32_FIND_DATAW* found) {
  entry->attributes = (found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ENTRY_DIRECTORY : 0;
  if (to_ansi(found->cFileName, entry->name, sizeof entry->name))
    return;
  if (found->cAlternateFileName[0] && to_ansi(found->cAlternateFileName, entry->name, sizeof entry->name))
    return;
  entry->attributes |= ENTRY_NAME_NOT_EXACT;
  to_ansi_shown(found->cFileName, entry->name, sizeof entry->name);
}

static_assert(sizeof(WIN32_FIND_DATAW::cFileName) / sizeof(wchar_t) == ENTRY_NAME_SIZE,
              "an entry holds any name the system gives");

// Nothing matched, or nothing more: no failure.
static DWORD failure_of(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? 0 : error;
}

// The system matches the wildcards, with its own rules, against the long and
// the short names, and gives the entries in its own order.
bool enumeration_open(const char* specification, DirectoryEntry* first, Enumeration* handle) {
  enumerationError = 0;
  wchar_t wide[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, specification, -1, wide, MAX_PATH) <= 0) {
    DWORD error = GetLastError();
    enumerationError = error == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : error;
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(wide, &found);
  if (find == INVALID_HANDLE_VALUE) {
    enumerationError = failure_of(GetLastError());
    return false;
  }
  fill_entry_from_wide(first, &found);
  *handle = find;
  return true;
}

bool enumeration_next(Enumeration handle, DirectoryEntry* entry) {
  enumerationError = 0;
  WIN32_FIND_DATAW found;
  if (!FindNextFileW(static_cast<HANDLE>(handle), &found)) {
    enumerationError = failure_of(GetLastError());
    return false;
  }
  fill_entry_from_wide(entry, &found);
  return true;
}

int enumeration_error() {
  return static_cast<int>(enumerationError);
}

// Short words of our own for the failures that a specification meets most;
// the system's message text for the rest. The code follows either way, for
// looking up.
static const char* common_error_text(DWORD code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
    return "File not found";
  case ERROR_PATH_NOT_FOUND:
    return "Path not found";
  case ERROR_ACCESS_DENIED:
    return "Access denied";
  case ERROR_INVALID_DRIVE:
    return "No such drive";
  case ERROR_NOT_READY:
    return "Drive not ready";
  case ERROR_BAD_NETPATH:
    return "Network path not found";
  case ERROR_BAD_NET_NAME:
    return "Network name not found";
  case ERROR_INVALID_NAME:
    return "Invalid name";
  case ERROR_BAD_PATHNAME:
    return "Invalid path";
  case ERROR_FILENAME_EXCED_RANGE:
    return "Name too long";
  case ERROR_DIRECTORY:
    return "Not a directory";
  default:
    return nullptr;
  }
}

const char* error_text(int code, char* buffer, size_t size) {
  DWORD error = static_cast<DWORD>(code);
  char message[256];
  const char* text = common_error_text(error);
  if (!text) {
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  message, sizeof message, nullptr);
    // The message ends in a period and a line end, which the caller's
    // wording does without.
    while (length > 0 && strchr(" .\r\n", message[length - 1]))
      --length;
    message[length] = 0;
    text = length > 0 ? message : "System error";
  }
  snprintf(buffer, size, "%s (error %lu)", text, static_cast<unsigned long>(error));
  return buffer;
}

void enumeration_close(Enumeration handle) {
  FindClose(static_cast<HANDLE>(handle));
}

// The directory part ends at the last backslash or forward slash, since
// Windows takes either as a separator; only a path with neither can end its
// drive part at a colon. Stopping at the colon of "D:/DATA/*.DAT" would name
// files in the current directory of drive D: instead.
size_t directory_prefix_length(const char* path) {
  const char* end = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/')
      end = p;
  if (!end)
    end = strrchr(path, ':');
  return end ? static_cast<size_t>(end - path) + 1 : 0;
}

// ---------------------------------------------------------------------------
// Console keyboard

bool key_waiting() {
  return _kbhit() != 0;
}

// A function or arrow key arrives as two codes, 0 or 0xE0 and the key's
// own; both belong to one key press, which is no Esc. The second code is
// taken only when it is there, so that a character that happens to read as
// 0xE0 cannot make the run wait for a key.
int read_key() {
  if (!_kbhit())
    return 0;
  int key = _getch();
  if (key == 0 || key == 0xE0) {
    if (_kbhit())
      _getch();
    return 0;
  }
  return key;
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
// Paths

bool path_names_entry(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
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
