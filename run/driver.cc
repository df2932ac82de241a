#include "run/driver.h"

#include <stdio.h>
#include <string.h>

#include "btrieve/client_entry.h"
#include "btrieve/probe.h"
#include "platform/platform.h"
#include "run/switches.h"

void print_usage() {
  fprintf(stderr, "\nUsage:  DRAVOLIN filespec [/A|/U|/N] [/S] [/P=OwnerName]\n\n");
  fprintf(stderr, "    This command opens each Btrieve file in filespec in Exclusive Mode\n");
  fprintf(stderr, "    and reports success/failure to the console.\n");
  fprintf(stderr, "    /A Prints ALL results. [Default]\n");
  fprintf(stderr, "    /N Prints ONLY files with no other users.\n");
  fprintf(stderr, "    /U Prints ONLY files With other users active.\n");
  fprintf(stderr, "    /S Prints Summary ONLY.\n");
  fprintf(stderr, "    /O=owner Specifies the Btrieve Owner Name.\n\n");
}

// Esc between two files ends the run at once; any other key is dropped.
static void stop_on_escape() {
  if (key_waiting() && read_key() == KEY_ESCAPE) {
    fprintf(stderr, "Dravolin Terminated Early.\n");
    platform_exit(1);
  }
}

bool compose_probe_path(char* path, const char* prefix, size_t prefixLength, const char* name) {
  size_t nameLength = strnlen(name, PATH_BUFFER_SIZE);
  if (prefixLength >= PATH_BUFFER_SIZE || nameLength >= PATH_BUFFER_SIZE - prefixLength)
    return false;
  memcpy(path, prefix, prefixLength);
  memcpy(path + prefixLength, name, nameLength + 1);
  return true;
}

// Room for a specification in a note on a terminal, where it is shown
// through a copy; a longer one is cut there.
constexpr size_t NOTE_SHOWN_SIZE = 1024;

// Says on standard error that a specification could not be searched, and
// why. Standard output and the exit status are left as they are, for the
// scripts that read them; the note is for the person who typed it.
static void note_unsearchable(const char* specification, const char* reason) {
  char shown[NOTE_SHOWN_SIZE];
  fprintf(stderr, "Unable to Search %s - %s\n",
          shown_text(specification, error_is_terminal(), shown, sizeof shown), reason);
}

// The note for an enumeration that failed, if it did.
static void note_enumeration_error(const char* specification) {
  int error = enumeration_error();
  if (error == 0)
    return;
  char reason[256];
  note_unsearchable(specification, error_text(error, reason, sizeof reason));
}

// A specification too long for the path buffer. One without wildcards names
// one file, as each name that the shell expanded from a pattern does, and that
// file is reported on standard output, whole and unprobed, as the pattern
// would have reported it. A pattern gets the note.
static void report_overlong(const char* specification) {
  if (specification_has_wildcards(specification)) {
    note_unsearchable(specification, "Longer than 255 characters");
    return;
  }
  DirectoryEntry entry;
  Enumeration enumeration;
  if (!enumeration_open(specification, &entry, &enumeration)) {
    note_enumeration_error(specification);
    return;
  }
  if (!(entry.attributes & ENTRY_DIRECTORY)) {
    stop_on_escape();
    print_open_failure(specification, "", STATUS_INVALID_FILE_NAME);
  }
  enumeration_close(enumeration);
}

void scan_files(const char* specification, Tallies* tallies) {
  char prefix[PATH_BUFFER_SIZE];   // the directory part, its separator included
  char path[PATH_BUFFER_SIZE];     // the specification, then each probe path

  size_t specificationLength = strnlen(specification, PATH_BUFFER_SIZE);
  if (specificationLength == PATH_BUFFER_SIZE) {
    report_overlong(specification);
    return;
  }
  size_t prefixLength = directory_prefix_length(specification);
  memcpy(prefix, specification, prefixLength);
  prefix[prefixLength] = 0;
  memcpy(path, specification, specificationLength + 1);

  DirectoryEntry entry;
  Enumeration enumeration;
  if (!enumeration_open(path, &entry, &enumeration)) {
    note_enumeration_error(specification);
    return;
  }
  do {
    if (entry.attributes & ENTRY_DIRECTORY)
      continue;
    stop_on_escape();
    // A path that does not fit is reported whole and not probed: cut, it
    // would name another file. So is a name that does not name its entry.
    if ((entry.attributes & ENTRY_NAME_NOT_EXACT) || !compose_probe_path(path, prefix, prefixLength, entry.name)) {
      print_open_failure(prefix, entry.name, STATUS_INVALID_FILE_NAME);
      continue;
    }
    switch (probe_file(path)) {
    case OUTCOME_NO_USERS:
      tallies->noUsers++;
      break;
    case OUTCOME_USERS_ACTIVE:
      tallies->usersActive++;
      break;
    case OUTCOME_NOT_COUNTED:
      break;
    }
  } while (enumeration_next(enumeration, &entry));
  note_enumeration_error(specification);
  enumeration_close(enumeration);
}

void scan_specifications(int argc, char** argv, Tallies* tallies) {
  scan_files(argv[1], tallies);
  if (!host_shell_expands_wildcards)
    return;
  // The shell has turned "dir/*.dat" into one argument per file.
  for (int i = 2; i < argc; ++i)
    if (!in_switch_position(argv[i], i))
      scan_files(argv[i], tallies);
}

void print_summary(FilterMode filter, const Tallies* tallies) {
  printf("\n");
  if (filter != FILTER_USERS_ACTIVE)
    printf("Files With No Users: %d\n", tallies->noUsers);
  if (filter != FILTER_NO_USERS)
    printf("Files With Users Active: %d\n", tallies->usersActive);
}

static int capped(int32_t tally) {
  return tally > host_exit_status_max ? host_exit_status_max : tally;
}

int exit_status(FilterMode filter, const Tallies* tallies, bool outputFailed) {
  switch (filter) {
  case FILTER_NO_USERS:
    return capped(tallies->noUsers);
  case FILTER_USERS_ACTIVE:
    return capped(tallies->usersActive);
  case FILTER_ALL:
    break;
  }
  // Status 0 says that the report is complete; one that could not be written
  // is not.
  return outputFailed ? 1 : 0;
}
