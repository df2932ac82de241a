// A stand-in for the engine's client library on Windows, built as
// wbtrv32.dll so that the command can be tested under Wine. This DLL exists
// for tests only: never copy it beside a real client installation, where it
// would take the real library's place and answer for files it knows nothing
// about.
//
// It answers the one question the command asks through the platform's own
// share modes: an exclusive open shares the file with nobody and so succeeds
// only when nobody else has it open; a normal open shares reading and writing
// with other normal opens. Statuses, and the data length that is never written
// back, are those of the POSIX library.

#include <string.h>
#include <windows.h>

#include "btrieve/client_entry.h"
#include "client/client-common.h"

namespace {

int status_from_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return STATUS_FILE_NOT_FOUND;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return STATUS_INVALID_FILE_NAME;
    case ERROR_ACCESS_DENIED:
      return STATUS_PERMISSION_DENIED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_FILE_IN_USE;
    case ERROR_TOO_MANY_OPEN_FILES:
      return STATUS_NO_HANDLES;
    default:
      return STATUS_IO_ERROR;
  }
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether the component at p is the name, in any case (ASCII).
bool component_is(const wchar_t* p, const wchar_t* name) {
  for (; *name; ++p, ++name) {
    const wchar_t c = *p >= L'a' && *p <= L'z' ? static_cast<wchar_t>(*p - L'a' + L'A') : *p;
    if (c != *name) return false;
  }
  return *p == 0 || is_separator(*p);
}

// The component after the one at p, or null when p's is the last.
const wchar_t* next_component(const wchar_t* p) {
  while (*p && !is_separator(*p)) ++p;
  return *p ? p + 1 : nullptr;
}

// Whether "server\share\" at p is a share of files: not the server "." or
// "?", which lead back into the device namespace, nor the share "pipe" or
// "mailslot" of a server.
bool is_file_share(const wchar_t* p) {
  if (is_separator(*p) || component_is(p, L".") || component_is(p, L"..") || component_is(p, L"?")) return false;
  const wchar_t* share = next_component(p);
  if (!share || !*share || is_separator(*share) || component_is(share, L"PIPE") || component_is(share, L"MAILSLOT"))
    return false;
  return next_component(share) != nullptr;
}

// Whether the path leads anywhere but to a file on a drive or a share:
// "\\.\" in any spelling; "\\?\" or "\??\" followed by anything but
// "X:\" or "UNC\server\share\", or with a "." or ".." that nothing would
// resolve; a UNC path to a server's pipes or mail slots.
bool leaves_drives_and_shares(const wchar_t* path) {
  const bool twoSeparators = is_separator(path[0]) && is_separator(path[1]);
  const bool prefixed = is_separator(path[0]) && path[1] && path[2] && is_separator(path[3]) &&
                        ((is_separator(path[1]) && (path[2] == L'.' || path[2] == L'?')) ||
                         (path[1] == L'?' && path[2] == L'?'));
  if (!prefixed) return twoSeparators && !is_file_share(path + 2);
  if (path[2] == L'.') return true;
  const wchar_t* rest = path + 4;
  const bool drive = ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
                     rest[1] == L':' && is_separator(rest[2]);
  const bool share = component_is(rest, L"UNC") && is_separator(rest[3]) && is_file_share(rest + 4);
  if (!drive && !share) return true;
  for (const wchar_t* p = rest; p; p = next_component(p))
    if (component_is(p, L".") || component_is(p, L"..")) return true;
  return false;
}

// Whether the path leads to a device or another object of the system that
// is no file on a drive or a share: CON, AUX, NUL, COM1 and their kin, with
// any extension, in any directory, which Win32 maps to "\\.\" names, or the
// namespaces above, as the path was handed over and once made whole. A run
// must never hand such a path over, and the tests check that none came: it
// is refused here, and written down in the file that DRAVOLIN_DEVICE_LOG
// names, one line each. The buffers hold the longest path the system takes.
bool refused_as_device(const char* path) {
  static wchar_t wide[32768];
  static wchar_t full[32768];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 32768) <= 0) return false;
  // One character less than the buffer holds: a size of 32,768 characters
  // does not fit the 16-bit byte count that some implementations keep it in.
  const DWORD length = GetFullPathNameW(wide, 32767, full, nullptr);
  const bool whole = length > 0 && length < 32767;
  if (!leaves_drives_and_shares(wide) && !(whole && leaves_drives_and_shares(full))) return false;
  char log[MAX_PATH];
  const DWORD logLength = GetEnvironmentVariableA("DRAVOLIN_DEVICE_LOG", log, sizeof log);
  if (logLength > 0 && logLength < sizeof log) {
    const HANDLE handle = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(handle, path, static_cast<DWORD>(strlen(path)), &written, nullptr);
      WriteFile(handle, "\n", 1, &written, nullptr);
      CloseHandle(handle);
    }
  }
  return true;
}

}  // namespace

int host_open(const char* path, int8_t mode, HostFile* file) {
  if (refused_as_device(path)) return STATUS_INVALID_FILE_NAME;
  // A directory is never opened at all.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return status_from_error(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return STATUS_NOT_A_DATA_FILE;

  // Read access alone, and never created or truncated: a run must not change
  // a byte or a time stamp of a data file.
  const DWORD share = mode == OPEN_MODE_EXCLUSIVE ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return status_from_error(GetLastError());
  // A device or a pipe is let go again at once.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return STATUS_NOT_A_DATA_FILE;
  }
  *file = reinterpret_cast<HostFile>(handle);
  return STATUS_SUCCESS;
}

void host_close(HostFile file) {
  CloseHandle(reinterpret_cast<HANDLE>(file));
}

// Nothing is kept between requests here.
void host_forget() {}

// Exported at ordinal 1 and by no name (client-win32.def). The data buffer
// would carry an owner name, which these files do not have; the data length
// is never written by these operations.
extern "C" int CLIENT_ENTRY_CALL client_entry(uint16_t operation, void* positionBlock, void* /*dataBuffer*/,
                                              uint32_t* /*dataLength*/, void* keyBuffer, uint8_t keyLength,
                                              int8_t keyNumber) {
  // The caller's last error is left as it was: the status is the whole answer.
  const DWORD saved_error = GetLastError();
  const int status = handle_request(operation, positionBlock, keyBuffer, keyLength, keyNumber);
  SetLastError(saved_error);
  return status;
}
