// The command's host layer for 32-bit Windows: names. The system keeps names
// in UTF-16; the command and the client library name files in the ANSI code
// page. Here the command line, the entries of an enumeration and the
// directory part of a path pass from the one to the other.
//
// A name handed over must name the file that it stands for. Three things on
// the way would make it name another file, and each is kept off here:
// - Best fit. The ANSI interfaces replace a character that the code page
//   lacks by a look-alike: "A" with a macron becomes "A", the name of
//   another file. Every conversion here is exact, or the name is not used.
// - Win32 path parsing. It drops a trailing dot or space from a name, and
//   takes CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, with any
//   extension and in any case, for devices in every directory. Such a name
//   is never handed over as it is.
// - Short names. A short name stands in for a name that cannot be handed
//   over, but not every file system keeps short names unique within a
//   directory (Wine gives two names the same one), nor apart from the long
//   names, and a lookup of a name that two entries answer to may find either.
//   So a short name is used only when no other entry of its directory
//   answers to it, and a short path only when it opens the very directory
//   that was typed.
// A name that cannot be handed over safely by any of its names is marked
// ENTRY_NAME_NOT_EXACT: the run reports it as an invalid name (status 11)
// and makes no request for it.

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "platform/platform.h"

// Room for the longest path that the system takes, under "\\?\": 32767
// characters and a zero. Buffers of this size are static, since a few of
// them would crowd the stack.
constexpr int WIDE_PATH_SIZE = 32768;
// GetFullPathNameW is told one character less than these buffers hold: a size
// of 32,768 characters does not fit the 16-bit byte count that some
// implementations keep it in, and a drive's own current directory is then
// never read.

// A command line holds at most 32767 UTF-16 units. Converted, a unit takes
// at most three bytes (a pair of surrogates four), and each argument a zero
// byte; each argument but the last takes at least two units with its space.
constexpr int COMMAND_LINE_UNITS = 32768;
constexpr int ARGUMENT_TEXT_SIZE = 3 * COMMAND_LINE_UNITS + COMMAND_LINE_UNITS / 2 + 2;
constexpr int ARGUMENT_COUNT_MAX = COMMAND_LINE_UNITS / 2 + 1;

static char argumentText[ARGUMENT_TEXT_SIZE];         // the converted arguments, one after another
static char* argumentVector[ARGUMENT_COUNT_MAX + 1];  // the converted argument vector, null-terminated

// A typed specification that the code page cannot hold:
static char typedStandIn[4 * WIDE_PATH_SIZE + 1];     // the argument that stands for it; empty when none
static wchar_t typedSearch[WIDE_PATH_SIZE];           // what an enumeration of the stand-in searches instead
static DWORD typedError;                              // or, when not 0, why it cannot be searched
static bool typedPattern;                             // whether its last component, as typed, holds a wildcard

static DWORD enumerationError;                        // the failure that ended the last enumeration call, or 0
static wchar_t enumerationDirectory[WIDE_PATH_SIZE];  // the directory part of what the open enumeration searches

// ---------------------------------------------------------------------------
// Conversion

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

// The text as converted, each character that the code page lacks as its
// default character ("?"), cut to fit: a text to show, never to open.
static void to_ansi_shown(const wchar_t* wide, char* text, size_t size) {
  static char converted[4 * WIDE_PATH_SIZE];   // a character may take up to four bytes
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  if (WideCharToMultiByte(CP_ACP, flags, wide, -1, converted, sizeof converted, nullptr, nullptr) <= 0)
    memcpy(converted, "?", 2);
  size_t length = strnlen(converted, size - 1);
  memcpy(text, converted, length);
  text[length] = 0;
}

// ---------------------------------------------------------------------------
// Names that Win32 would change

static wchar_t ascii_upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

static bool begins_with_stem(const wchar_t* name, const wchar_t* stem) {
  for (; *stem; ++name, ++stem)
    if (ascii_upper(*name) != *stem)
      return false;
  return true;
}

// Whether a name begins like a device's: CON, PRN, AUX or NUL, or COM or LPT
// and a digit (a superscript one too), or CONIN$ or CONOUT$, followed by its
// end, a dot, a space or a colon. Which of these Win32 takes for devices
// differs between versions, so such a name is then put to Win32 itself; no
// other name needs to be.
static bool looks_like_device(const wchar_t* name) {
  static const wchar_t* const stems[] = {L"CONIN$", L"CONOUT$", L"CON", L"PRN", L"AUX", L"NUL"};
  const wchar_t* rest = nullptr;
  for (const wchar_t* stem : stems)
    if (!rest && begins_with_stem(name, stem))
      rest = name + wcslen(stem);
  if (!rest && (begins_with_stem(name, L"COM") || begins_with_stem(name, L"LPT"))) {
    wchar_t digit = name[3];
    if ((digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3)
      rest = name + 4;
  }
  return rest && (*rest == 0 || *rest == L'.' || *rest == L' ' || *rest == L':');
}

// Whether Win32 path parsing would make of this name, in any directory,
// another name or a device. An ordinary name is told apart without a system
// call.
static bool win32_would_change(const wchar_t* name) {
  if (!name[0])
    return true;
  const wchar_t* last = name;
  while (last[1])
    ++last;
  if (*last == L'.' || *last == L' ')
    return true;
  if (!looks_like_device(name))
    return false;
  size_t length = static_cast<size_t>(last - name) + 1;
  static wchar_t path[WIDE_PATH_SIZE];
  static wchar_t full[WIDE_PATH_SIZE];
  if (length + 8 > WIDE_PATH_SIZE)
    return true;
  wcscpy(path, L"C:\\d\\");
  wcscat(path, name);
  DWORD fullLength = GetFullPathNameW(path, WIDE_PATH_SIZE - 1, full, nullptr);
  return fullLength == 0 || fullLength >= WIDE_PATH_SIZE - 1 || wcscmp(full, path) != 0;
}

// A separator in a name (a Unix name may hold one under Wine) would make a
// path into another directory of it.
static bool holds_separator(const wchar_t* name) {
  for (; *name; ++name)
    if (*name == L'\\' || *name == L'/' || *name == L':')
      return true;
  return false;
}

// The length of a wide path's directory part, its last separator included:
// the last backslash or forward slash, else a drive's colon.
static size_t wide_prefix_length(const wchar_t* path) {
  const wchar_t* separator = nullptr;
  const wchar_t* colon = nullptr;
  for (const wchar_t* p = path; *p; ++p) {
    if (*p == L'\\' || *p == L'/')
      separator = p;
    else if (*p == L':')
      colon = p;
  }
  const wchar_t* end = separator ? separator : colon;
  return end ? static_cast<size_t>(end - path) + 1 : 0;
}

// ---------------------------------------------------------------------------
// Entries

static bool same_name(const wchar_t* a, const wchar_t* b) {
  return a[0] && CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Whether the entry's short name can be handed over for it: a name that
// Win32 keeps as it is, which the open of the file, looking it up, can only
// take for this very entry.
//
// Looking a name up, Wine takes the first entry of the directory whose long
// or short name answers to it in any case, in an order of its own, and the
// open and FindFirstFileW need not take the same one. Two entries may share
// a short name; a long name may be another entry's short name ("x~~~~cka.Dat"
// beside "x.DAT ", whose short name that is); two Unix names that are not
// valid UTF-8 may be listed as one and the same name, and share its short
// name. So the whole directory is read again, and the short name is used
// only when exactly one entry answers to it, by its long or its short name,
// and no other entry bears the entry's own name. A listing that ends in a
// failure proves nothing.
//
// This costs a listing of the directory for each entry that goes by its
// short name; an entry that goes by its own name never pays it.
static bool short_name_leads_back(const WIN32_FIND_DATAW* found) {
  const wchar_t* alternate = found->cAlternateFileName;
  if (!alternate[0] || holds_separator(alternate) || wcspbrk(alternate, L"*?") || win32_would_change(alternate))
    return false;
  static wchar_t path[WIDE_PATH_SIZE];
  if (wcslen(enumerationDirectory) + wcslen(alternate) >= WIDE_PATH_SIZE)
    return false;
  wcscpy(path, enumerationDirectory);
  wcscat(path, alternate);
  WIN32_FIND_DATAW other;
  HANDLE find = FindFirstFileW(path, &other);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  FindClose(find);
  if (wcscmp(other.cFileName, found->cFileName) != 0)
    return false;

  wcscpy(path, enumerationDirectory);
  wcscat(path, L"*");
  find = FindFirstFileW(path, &other);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  int answering = 0;
  bool listed = true;
  do {
    if (same_name(other.cFileName, alternate) || same_name(other.cAlternateFileName, alternate) ||
        same_name(other.cFileName, found->cFileName))
      ++answering;
    if (answering > 1)
      break;
    if (!FindNextFileW(find, &other)) {
      listed = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  } while (true);
  FindClose(find);
  return listed && answering == 1;
}

// Reached by the tests as well, which cannot make every kind of entry under
// every host.
void fill_entry_from_wide(DirectoryEntry* entry, const WIN32_FIND_DATAW* found);

// The entry's own name when it can be handed over as it is; else its short
// name when that leads back to it; else the name, marked, for showing only.
// A directory is never opened, so its name is only converted.
void fill_entry_from_wide(DirectoryEntry* entry, const WIN32_FIND_DATAW* found) {
  const wchar_t* name = found->cFileName;
  bool directory = (found->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry->attributes = directory ? ENTRY_DIRECTORY : 0;
  bool separated = !directory && holds_separator(name);
  bool sound = directory || (!separated && !win32_would_change(name));
  if (sound && to_ansi(name, entry->name, sizeof entry->name))
    return;
  if (!directory && !separated && short_name_leads_back(found) &&
      to_ansi(found->cAlternateFileName, entry->name, sizeof entry->name))
    return;
  entry->attributes |= ENTRY_NAME_NOT_EXACT;
  to_ansi_shown(name, entry->name, sizeof entry->name);
}

static_assert(sizeof(WIN32_FIND_DATAW::cFileName) / sizeof(wchar_t) == ENTRY_NAME_SIZE,
              "an entry holds any name the system gives");

// ---------------------------------------------------------------------------
// Drives and shares
//
// Files live on drives and shares; the command searches nowhere else. Win32
// makes a path whole before it opens it, except one that begins with "\\?\"
// or "\??\": that goes to the system as it is, and what follows names an
// object of the system's own namespace. There only a drive ("X:\") and a
// share ("UNC\server\share\") hold files. "pipe\" lists the machine's named
// pipes, "mailslot\" and "GLOBALROOT\Device\..." reach devices, and "UNC\.\"
// and "UNC\?\" lead back into the namespace. A volume by its GUID is refused
// with them: its name alone cannot show that it leads to a disk. A path that
// begins with "\\.\" is in the device namespace, on a drive or not, and is
// not searched at all. Each of these is recognised with either separator and
// in any case, in the path as typed and in the path made whole.

static bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The length of the component at p: up to the next separator or the end.
static size_t component_length(const wchar_t* p) {
  size_t length = 0;
  while (p[length] && !is_separator(p[length]))
    ++length;
  return length;
}

// Whether the component at p, of the length given, is the name, in any case.
static bool component_is(const wchar_t* p, size_t length, const wchar_t* name) {
  return length == wcslen(name) && begins_with_stem(p, name);
}

static bool is_dot_component(const wchar_t* p, size_t length) {
  return component_is(p, length, L".") || component_is(p, length, L"..");
}

// Whether the path begins with "\\?\" or "\??\" ('?'), or with "\\.\" ('.'),
// whatever its separators; 0 when it begins with neither.
static wchar_t namespace_prefix(const wchar_t* path) {
  if (!is_separator(path[0]) || !path[1] || !path[2] || !is_separator(path[3]))
    return 0;
  if (is_separator(path[1]) && (path[2] == L'?' || path[2] == L'.'))
    return path[2];
  return path[1] == L'?' && path[2] == L'?' ? L'?' : 0;
}

// Where a path goes on after the "server\share\" at its start; null when
// that is no share. The server "." or "?" leads back into the device
// namespace, and the share "pipe" or "mailslot" holds the server's pipes or
// mail slots, not files.
static const wchar_t* after_share(const wchar_t* path) {
  size_t serverLength = component_length(path);
  if (serverLength == 0 || !path[serverLength] || is_dot_component(path, serverLength) ||
      component_is(path, serverLength, L"?"))
    return nullptr;
  const wchar_t* share = path + serverLength + 1;
  size_t shareLength = component_length(share);
  if (shareLength == 0 || !share[shareLength] || is_dot_component(share, shareLength) ||
      component_is(share, shareLength, L"PIPE") || component_is(share, shareLength, L"MAILSLOT"))
    return nullptr;
  return share + shareLength + 1;
}

// Whether what follows "\\?\" or "\??\" is a drive or a share. Nothing on
// the way resolves "." and ".." there, and the system need not read them as
// Win32 would, so a path that holds one is not taken either.
static bool names_drive_or_share(const wchar_t* rest) {
  const wchar_t* p = nullptr;
  bool letter = (rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z');
  if (letter && rest[1] == L':' && is_separator(rest[2]))
    p = rest + 3;
  else if (begins_with_stem(rest, L"UNC") && is_separator(rest[3]))
    p = after_share(rest + 4);
  if (!p)
    return false;
  for (size_t length; *p; p += length + (p[length] ? 1 : 0)) {
    length = component_length(p);
    if (is_dot_component(p, length))
      return false;
  }
  return true;
}

static bool outside_drives_and_shares(const wchar_t* path) {
  switch (namespace_prefix(path)) {
  case L'.':
    return true;
  case L'?':
    return !names_drive_or_share(path + 4);
  default:
    return is_separator(path[0]) && is_separator(path[1]) && !after_share(path + 2);
  }
}

// The directory part of search, the first directoryLength characters, made
// whole into full (WIDE_PATH_SIZE characters). "\??\" is the system's own
// spelling of "\\?\", which Win32 alone does not know: made whole, it would
// be a directory "??" of the current drive. A drive alone, or no directory,
// is the current directory there. Gives the failure, or 0.
static DWORD whole_directory(const wchar_t* search, size_t directoryLength, wchar_t* full) {
  static wchar_t directory[WIDE_PATH_SIZE];
  if (directoryLength >= WIDE_PATH_SIZE - 3)
    return ERROR_FILENAME_EXCED_RANGE;
  wmemcpy(directory, search, directoryLength);
  directory[directoryLength] = 0;
  if (wcsncmp(directory, L"\\??\\", 4) == 0)
    directory[1] = L'\\';
  if (directoryLength == 0 || directory[directoryLength - 1] == L':')
    wcscat(directory, L".\\");
  DWORD length = GetFullPathNameW(directory, WIDE_PATH_SIZE - 1, full, nullptr);
  if (length == 0)
    return GetLastError();
  return length >= WIDE_PATH_SIZE - 1 ? ERROR_FILENAME_EXCED_RANGE : 0;
}

// Reached by the tests as well.
DWORD drive_or_share_error(const wchar_t* search);

// Whether the directory of a specification is on a drive or a share, as
// typed and once made whole; judged before anything else is done with the
// path. Gives ERROR_INVALID_NAME when it is not, another failure when it
// cannot be made whole, or 0.
DWORD drive_or_share_error(const wchar_t* search) {
  static wchar_t directory[WIDE_PATH_SIZE];
  static wchar_t full[WIDE_PATH_SIZE];
  size_t directoryLength = wide_prefix_length(search);
  if (directoryLength >= WIDE_PATH_SIZE - 3)
    return ERROR_FILENAME_EXCED_RANGE;
  wmemcpy(directory, search, directoryLength);
  directory[directoryLength] = 0;
  if (outside_drives_and_shares(directory))
    return ERROR_INVALID_NAME;
  // A directory part that ends in a colon, with no separator before it, is a
  // drive only as one letter and the colon: "NUL:" or "COM1:" names a device.
  if (directoryLength > 0 && directory[directoryLength - 1] == L':' &&
      !(directoryLength == 2 && (directory[0] | 0x20) >= L'a' && (directory[0] | 0x20) <= L'z'))
    return ERROR_INVALID_NAME;
  DWORD error = whole_directory(search, directoryLength, full);
  if (error != 0)
    return error;
  return outside_drives_and_shares(full) ? ERROR_INVALID_NAME : 0;
}

// ---------------------------------------------------------------------------
// Enumeration

// Nothing matched, or nothing more: no failure.
static DWORD failure_of(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? 0 : error;
}

// Copies text into a buffer of size wide characters; false when it does not
// fit.
static bool copy_wide(wchar_t* buffer, size_t size, const wchar_t* text) {
  size_t length = wcslen(text);
  if (length >= size)
    return false;
  wmemcpy(buffer, text, length + 1);
  return true;
}

static bool append_wide(wchar_t* buffer, size_t size, const wchar_t* text) {
  size_t used = wcslen(buffer);
  return copy_wide(buffer + used, size - used, text);
}

// A last component that Win32 would change is searched for as it is
// written: through the "\\?\" form of the path, which Win32 hands on
// untouched. Searched as typed, "R.DAT." would find R.DAT, and "aux.dat" the
// device AUX. A pattern is left as it is, since "*." means names without an
// extension there; but one that begins like a device's name ("NUL.*",
// "aux.d?t") is searched as written too, for Win32 takes it for the device
// and gives one made-up entry for it in place of the files that match. A
// path longer than Win32 takes (MAX_PATH) goes the same way, since only the
// "\\?\" form reaches it. Called only for a path on a drive or a share.
// Gives the failure, or 0.
static DWORD search_as_written(wchar_t* search, size_t size) {
  size_t directoryLength = wide_prefix_length(search);
  wchar_t* last = search + directoryLength;
  bool pattern = wcspbrk(last, L"*?") != nullptr;
  bool changed = *last && (pattern ? looks_like_device(last) : win32_would_change(last));
  if (!changed && wcslen(search) < MAX_PATH)
    return 0;
  // Every other pattern is read the Win32 way, its trailing spaces and dots
  // dropped; written as it is behind \\?\, this one would match other names.
  if (changed && pattern) {
    size_t length = wcslen(last);
    while (length > 1 && (last[length - 1] == L' ' || last[length - 1] == L'.'))
      last[--length] = 0;
  }
  static wchar_t full[WIDE_PATH_SIZE];
  static wchar_t written[WIDE_PATH_SIZE];
  DWORD error = whole_directory(search, directoryLength, full);
  if (error != 0)
    return error;
  bool fits;
  if (wcsncmp(full, L"\\\\?\\", 4) == 0)
    fits = copy_wide(written, WIDE_PATH_SIZE, full);
  else if (wcsncmp(full, L"\\\\", 2) == 0)
    fits = copy_wide(written, WIDE_PATH_SIZE, L"\\\\?\\UNC\\") && append_wide(written, WIDE_PATH_SIZE, full + 2);
  else
    fits = copy_wide(written, WIDE_PATH_SIZE, L"\\\\?\\") && append_wide(written, WIDE_PATH_SIZE, full);
  if (fits && written[wcslen(written) - 1] != L'\\')
    fits = append_wide(written, WIDE_PATH_SIZE, L"\\");
  if (!fits || !append_wide(written, WIDE_PATH_SIZE, last) || !copy_wide(search, size, written))
    return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

// The system matches the wildcards, with its own rules, against the long and
// the short names, and gives the entries in its own order.
bool enumeration_open(const char* specification, DirectoryEntry* first, Enumeration* handle) {
  enumerationError = 0;
  static wchar_t search[WIDE_PATH_SIZE];
  if (typedStandIn[0] && strcmp(specification, typedStandIn) == 0) {
    enumerationError = typedError;
    if (typedError != 0)
      return false;
    wcscpy(search, typedSearch);
  } else if (MultiByteToWideChar(CP_ACP, 0, specification, -1, search, WIDE_PATH_SIZE) <= 0) {
    DWORD error = GetLastError();
    enumerationError = error == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : error;
    return false;
  }
  // Judged before any rewriting: "\\.\C:\t\aux.*" would become the path of a
  // share of the server ".".
  enumerationError = drive_or_share_error(search);
  if (enumerationError == 0)
    enumerationError = search_as_written(search, WIDE_PATH_SIZE);
  if (enumerationError != 0)
    return false;
  size_t directoryLength = wide_prefix_length(search);
  wmemcpy(enumerationDirectory, search, directoryLength);
  enumerationDirectory[directoryLength] = 0;

  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(search, &found);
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
  case ERROR_NO_UNICODE_TRANSLATION:
    return "Not in the ANSI code page";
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


// Reached by the tests, for code pages other than the host's.
size_t prefix_length_in_code_page(unsigned codePage, const char* path);

// The directory part ends at the last backslash or forward slash, since
// Windows takes either as a separator; only a path with neither can end its
// drive part at a colon. Stopping at the colon of "D:/DATA/*.DAT" would name
// files in the current directory of drive D: instead. In a double-byte code
// page (932, 936, 949, 950) the second byte of a character can be 0x5C, the
// backslash, so each such character is stepped over whole.
size_t prefix_length_in_code_page(unsigned codePage, const char* path) {
  const char* separator = nullptr;
  const char* colon = nullptr;
  for (const char* p = path; *p; ++p) {
    if (IsDBCSLeadByteEx(codePage, static_cast<BYTE>(*p))) {
      if (p[1])
        ++p;
    } else if (*p == '\\' || *p == '/') {
      separator = p;
    } else if (*p == ':') {
      colon = p;
    }
  }
  const char* end = separator ? separator : colon;
  return end ? static_cast<size_t>(end - path) + 1 : 0;
}

size_t directory_prefix_length(const char* path) {
  return prefix_length_in_code_page(CP_ACP, path);
}

// A stand-in shows each character that the code page lacks as "?", which is
// no wildcard: the typed specification tells.
bool specification_has_wildcards(const char* specification) {
  if (typedStandIn[0] && strcmp(specification, typedStandIn) == 0)
    return typedPattern;
  return strpbrk(specification + directory_prefix_length(specification), "*?") != nullptr;
}

// Reached by the tests, for code pages other than the host's.
size_t character_length_in_code_page(unsigned codePage, const char* text);

// In a double-byte code page (932, 936, 949, 950) a lead byte and the byte
// after it are one character; in UTF-8 a lead byte and the continuation
// bytes after it. A lead byte at the text's end stands alone.
size_t character_length_in_code_page(unsigned codePage, const char* text) {
  BYTE lead = static_cast<BYTE>(text[0]);
  if (codePage == CP_UTF8) {
    size_t length = 1;
    size_t most = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    while (length < most && (static_cast<BYTE>(text[length]) & 0xC0) == 0x80)
      ++length;
    return length;
  }
  return IsDBCSLeadByteEx(codePage, lead) && text[1] ? 2 : 1;
}

size_t argument_character_length(const char* text) {
  return character_length_in_code_page(GetACP(), text);
}

bool path_names_entry(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// ---------------------------------------------------------------------------
// The command line
//
// The runtime's own argument vector is the command line converted with best
// fit, look-alikes and all. The command line is read in UTF-16 instead and
// each argument converted exactly.

// The volume and the file index of what the path opens, a directory too;
// false when it cannot be opened. Nothing is read, and nobody is kept out.
static bool identity_of(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* information) {
  HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  bool known = GetFileInformationByHandle(handle, information) != 0;
  CloseHandle(handle);
  return known;
}

static bool same_file(const wchar_t* one, const wchar_t* other) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return identity_of(one, &a) && identity_of(other, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The directory part of a typed specification as the code page can hold it:
// as typed, or else by its short path when that converts exactly and opens
// the very directory that was typed. Turning the short path back into a long
// one is not proof enough: where two directories share a short name (Wine
// gives two names the same one), that lookup and the open may each take a
// different one of them. So both paths are opened, and must be one file by
// volume and file index. The narrow text goes to narrow, the wide one that
// it stands for to wide. Gives the failure, or 0.
static DWORD directory_for_ansi(const wchar_t* directory, char* narrow, int size, wchar_t* wide) {
  if (to_ansi(directory, narrow, size))
    return copy_wide(wide, WIDE_PATH_SIZE, directory) ? 0 : ERROR_FILENAME_EXCED_RANGE;
  static wchar_t shortPath[WIDE_PATH_SIZE];
  DWORD length = GetShortPathNameW(directory, shortPath, WIDE_PATH_SIZE - 1);
  if (length == 0) {
    // A directory that is not there, as a search for it would say.
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
  }
  if (length >= WIDE_PATH_SIZE - 1)
    return ERROR_FILENAME_EXCED_RANGE;
  static wchar_t fromShort[WIDE_PATH_SIZE];
  static wchar_t fromTyped[WIDE_PATH_SIZE];
  DWORD shortLength = GetLongPathNameW(shortPath, fromShort, WIDE_PATH_SIZE);
  DWORD typedLength = GetLongPathNameW(directory, fromTyped, WIDE_PATH_SIZE);
  if (shortLength == 0 || typedLength == 0 || shortLength >= WIDE_PATH_SIZE || typedLength >= WIDE_PATH_SIZE ||
      wcscmp(fromShort, fromTyped) != 0 || !same_file(shortPath, directory) || !to_ansi(shortPath, narrow, size))
    return ERROR_NO_UNICODE_TRANSLATION;
  return copy_wide(wide, WIDE_PATH_SIZE, shortPath) ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

// The argument that stands for a specification the code page cannot hold.
// Its directory part goes by its short path. Its last component, when the
// code page cannot hold that either, is matched in UTF-16 by the enumeration
// of the stand-in, and each match is named like any listed entry. Where
// neither works, the enumeration of the stand-in fails with the reason.
// The stand-in shows each character that the code page lacks as "?": it is
// what the run shows, never what it searches. Gives its length.
static int stand_in_for_specification(const wchar_t* wide, char* buffer, int size) {
  size_t directoryLength = wide_prefix_length(wide);
  const wchar_t* last = wide + directoryLength;
  static wchar_t directory[WIDE_PATH_SIZE];
  static char narrowDirectory[4 * WIDE_PATH_SIZE];
  static char narrowLast[4 * WIDE_PATH_SIZE];
  DWORD error = 0;
  typedPattern = wcspbrk(last, L"*?") != nullptr;
  if (directoryLength >= WIDE_PATH_SIZE || wcslen(last) >= WIDE_PATH_SIZE) {
    error = ERROR_FILENAME_EXCED_RANGE;
  } else {
    wmemcpy(directory, wide, directoryLength);
    directory[directoryLength] = 0;
    // Its short path is asked for only on a drive or a share.
    error = drive_or_share_error(wide);
    if (error == 0)
      error = directory_for_ansi(directory, narrowDirectory, sizeof narrowDirectory, typedSearch);
  }
  if (error == 0) {
    bool lastExact = to_ansi(last, narrowLast, sizeof narrowLast);
    if (!lastExact)
      to_ansi_shown(last, narrowLast, sizeof narrowLast);
    snprintf(buffer, static_cast<size_t>(size), "%s%s", narrowDirectory, narrowLast);
    if (lastExact)
      return static_cast<int>(strlen(buffer));   // an ordinary specification from here on
    if (!append_wide(typedSearch, WIDE_PATH_SIZE, last))
      error = ERROR_FILENAME_EXCED_RANGE;
  }
  if (error != 0)
    to_ansi_shown(wide, buffer, static_cast<size_t>(size));
  snprintf(typedStandIn, sizeof typedStandIn, "%s", buffer);
  typedError = error;
  return static_cast<int>(strlen(buffer));
}

// "/O" or "-o", with or without more.
static bool is_owner_switch(const wchar_t* argument) {
  return (argument[0] == L'/' || argument[0] == L'-') && ascii_upper(argument[1]) == L'O';
}

// One argument, converted into buffer; gives its length.
static int convert_argument(const wchar_t* argument, int index, char* buffer, int size) {
  if (to_ansi(argument, buffer, size))
    return static_cast<int>(strlen(buffer));
  // An owner name that the code page cannot hold would reach the engine as
  // another owner. Kept to its switch alone, it is refused as an owner switch
  // without its "=": "Unable to parse owner name." and status 1.
  if (index >= 1 && is_owner_switch(argument)) {
    char owner[3] = {static_cast<char>(argument[0]), static_cast<char>(argument[1]), 0};
    memcpy(buffer, owner, sizeof owner);
    return 2;
  }
  if (index == 1)
    return stand_in_for_specification(argument, buffer, size);
  // Of any other switch only the first two characters are read, and an
  // argument that is no switch is not read at all.
  to_ansi_shown(argument, buffer, static_cast<size_t>(size));
  return static_cast<int>(strlen(buffer));
}

// What the C runtime (msvcrt.dll) hands a wmain: the same command line,
// split by the same rules as main's arguments, in UTF-16. Its own function,
// which no public header declares.
struct RuntimeStartInfo {
  int newMode;   // the heap's new-handler mode; left as the runtime has it
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                                      RuntimeStartInfo* startInfo);

void host_arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  RuntimeStartInfo startInfo = {0};
  // Wildcards are not expanded: the command expands its specification itself.
  if (__wgetmainargs(&count, &wide, &environment, 0, &startInfo) < 0 || !wide)
    return;   // the runtime's arguments, then
  if (count >= 1 && count <= ARGUMENT_COUNT_MAX) {
    int used = 0;
    for (int i = 0; i < count; ++i) {
      argumentVector[i] = argumentText + used;
      used += convert_argument(wide[i], i, argumentVector[i], ARGUMENT_TEXT_SIZE - used) + 1;
    }
    argumentVector[count] = nullptr;
    *argc = count;
    *argv = argumentVector;
  }
}
