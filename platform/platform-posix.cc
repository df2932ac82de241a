// The command's host layer for POSIX systems: the host's conventions, the
// directory enumeration and the process's start. The console is in
// console-posix.cc.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

const bool host_slash_begins_path = true;
const bool host_shell_expands_wildcards = true;

// A wait status keeps only 8 bits of the exit status: 256 would read as 0.
const int host_exit_status_max = 255;

// ---------------------------------------------------------------------------
// Enumeration

// The one open enumeration.
static struct {
  DIR* directory;                        // the directory being read; null for a single name
  char pattern[ENTRY_NAME_SIZE];         // the last component of the specification
  int error;                             // errno of the failure that ended it, or 0
} enumeration;

// Length of the UTF-8 character at s, or 1 where the bytes are no valid
// sequence, so that "?" stands for one character of a UTF-8 name and one byte
// of any other.
static size_t character_length(const unsigned char* s) {
  size_t length = s[0] >= 0xF0 && s[0] < 0xF8 ? 4 : s[0] >= 0xE0 ? 3 : s[0] >= 0xC2 && s[0] < 0xE0 ? 2 : 1;
  if (s[0] >= 0xF8)
    length = 1;
  for (size_t i = 1; i < length; ++i)
    if ((s[i] & 0xC0) != 0x80)
      return 1;
  return length;
}

// "*" matches any run of characters, none and a leading dot included, and
// "?" exactly one; every other character stands for itself, so that a name
// the shell has already expanded always matches itself.
static bool wildcard_match(const char* patternText, const char* nameText) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(patternText);
  const unsigned char* n = reinterpret_cast<const unsigned char*>(nameText);
  const unsigned char* starPattern = nullptr;  // just after the last "*" seen
  const unsigned char* starName = nullptr;     // where that "*" began to match
  while (*n) {
    if (*p == '*') {
      starPattern = ++p;
      starName = n;
    } else if (*p == '?') {
      ++p;
      n += character_length(n);
    } else if (*p == *n) {
      ++p;
      ++n;
    } else if (starPattern) {
      // Let the last "*" take one more character and try again from there.
      p = starPattern;
      starName += character_length(starName);
      n = starName;
    } else {
      return false;
    }
  }
  while (*p == '*')
    ++p;
  return *p == 0;
}

static bool has_wildcard(const char* s) {
  return strpbrk(s, "*?") != nullptr;
}

static void fill_entry(DirectoryEntry* entry, const char* name, bool isDirectory) {
  entry->attributes = isDirectory ? ENTRY_DIRECTORY : 0;
  size_t length = strnlen(name, sizeof entry->name - 1);
  memcpy(entry->name, name, length);
  entry->name[length] = 0;
}

// A link to a directory is a directory; a dangling link is not.
static bool is_directory_at(int directoryFd, const char* name) {
  struct stat st;
  return fstatat(directoryFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// readdir gives null both at the end and on a failure; only a failure sets
// errno.
static bool next_directory_entry(DirectoryEntry* entry) {
  errno = 0;
  while (struct dirent* d = readdir(enumeration.directory)) {
    if (!wildcard_match(enumeration.pattern, d->d_name))
      continue;
    bool isDirectory = d->d_type == DT_DIR;
    // Most file systems give the type with the name; only links and the
    // rest need a look at the entry itself.
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN)
      isDirectory = is_directory_at(dirfd(enumeration.directory), d->d_name);
    fill_entry(entry, d->d_name, isDirectory);
    return true;
  }
  enumeration.error = errno;
  return false;
}

// Why a name without wildcards could not be looked up. A name that is not
// there is no failure as long as its directory is there and may be searched;
// a directory that is not there, is no directory or may not be searched, is.
// Its "." is looked up in it, which needs all three.
static int lookup_error(const char* specification, size_t prefix, int lookupErrno) {
  if (lookupErrno != ENOENT)
    return lookupErrno;
  if (prefix == 0)
    return 0;
  char directoryPath[PATH_MAX + 1];
  memcpy(directoryPath, specification, prefix);
  memcpy(directoryPath + prefix, ".", 2);
  struct stat st;
  return stat(directoryPath, &st) == 0 ? 0 : errno;
}

bool enumeration_open(const char* specification, DirectoryEntry* first, Enumeration* handle) {
  size_t length = strlen(specification);
  size_t prefix = directory_prefix_length(specification);
  const char* pattern = specification + prefix;
  enumeration.error = 0;
  if (length >= PATH_MAX || strlen(pattern) >= sizeof enumeration.pattern) {
    enumeration.error = ENAMETOOLONG;
    return false;
  }
  // A directory named with its separator is no file; one that cannot be
  // searched is a failure all the same.
  if (*pattern == 0) {
    enumeration.error = lookup_error(specification, prefix, ENOENT);
    return false;
  }

  memcpy(enumeration.pattern, pattern, strlen(pattern) + 1);
  enumeration.directory = nullptr;

  if (!has_wildcard(pattern)) {
    // One name: look it up rather than read the whole directory, so that a
    // list of names the shell expanded costs one look-up a name. lstat, so
    // that a dangling link is still an entry, to be probed and reported.
    struct stat st;
    if (lstat(specification, &st) != 0) {
      enumeration.error = lookup_error(specification, prefix, errno);
      return false;
    }
    bool isDirectory = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode))
      isDirectory = stat(specification, &st) == 0 && S_ISDIR(st.st_mode);
    fill_entry(first, pattern, isDirectory);
    *handle = &enumeration;
    return true;
  }

  char directoryPath[PATH_MAX];   // the directory that the specification names
  if (prefix == 0) {
    memcpy(directoryPath, ".", 2);
  } else {
    memcpy(directoryPath, specification, prefix);
    directoryPath[prefix] = 0;
  }
  enumeration.directory = opendir(directoryPath);
  if (!enumeration.directory) {
    enumeration.error = errno;
    return false;
  }
  if (!next_directory_entry(first)) {
    closedir(enumeration.directory);
    enumeration.directory = nullptr;
    return false;
  }
  *handle = &enumeration;
  return true;
}

bool enumeration_next(Enumeration, DirectoryEntry* entry) {
  enumeration.error = 0;
  if (!enumeration.directory)
    return false;
  return next_directory_entry(entry);
}

int enumeration_error() {
  return enumeration.error;
}

const char* error_text(int code, char*, size_t) {
  return strerror(code);
}

void enumeration_close(Enumeration) {
  if (enumeration.directory)
    closedir(enumeration.directory);
  enumeration.directory = nullptr;
}

size_t directory_prefix_length(const char* path) {
  // Backslash and colon are ordinary characters in a name here.
  const char* slash = strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

bool specification_has_wildcards(const char* specification) {
  return has_wildcard(specification + directory_prefix_length(specification));
}

// The owner name and the rest of the arguments are taken byte for byte here.
size_t argument_character_length(const char*) {
  return 1;
}

// ---------------------------------------------------------------------------
// Start

void platform_start() {
  // With a standard descriptor closed, the first file that the client
  // library opened would take its number, and the report would go to the
  // data file. Hold the place with /dev/null, read-only, so that writes to a
  // closed standard output still fail and the run can say so.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int held = open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd)
        close(held);
    }
  }
}

// ---------------------------------------------------------------------------
// Paths

bool path_names_entry(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
