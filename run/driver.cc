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

int early_exit_status() {
  return runOptions.verdict ? VERDICT_UNKNOWN : 1;
}

// Esc between two files ends the run at once; any other key is dropped.
static void stop_on_escape() {
  if (key_waiting() && read_key() == KEY_ESCAPE) {
    fprintf(stderr, "Dravolin Terminated Early.\n");
    platform_exit(early_exit_status());
  }
}

// A file that gets its failure line without a request: a path that does not
// fit, or a name that does not name its entry.
static void report_unprobed(const char* head, const char* tail, Tallies* tallies) {
  print_open_failure(head, tail, STATUS_INVALID_FILE_NAME);
  tallies->unanswered++;
}

// Probes one file and counts its answer: by the filter for the summary, and
// whatever the filter for the verdict of /F.
static void probe_and_count(const char* path, Tallies* tallies) {
  int status = STATUS_SUCCESS;
  switch (probe_file(path, &status)) {
  case OUTCOME_NO_USERS:
    tallies->noUsers++;
    break;
  case OUTCOME_USERS_ACTIVE:
    tallies->usersActive++;
    break;
  case OUTCOME_NOT_COUNTED:
    break;
  }
  if (status == STATUS_SUCCESS)
    tallies->examinedFree++;
  else if (status == STATUS_FILE_IN_USE)
    tallies->examinedInUse++;
  else
    tallies->unanswered++;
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
static void note_unsearchable(const char* specification, const char* reason, Tallies* tallies) {
  char shown[NOTE_SHOWN_SIZE];
  tallies->unsearched++;
  fprintf(stderr, "Unable to Search %s - %s\n",
          shown_text(specification, error_is_terminal(), shown, sizeof shown), reason);
}

// The note for an enumeration that failed, if it did.
static void note_enumeration_error(const char* specification, Tallies* tallies) {
  int error = enumeration_error();
  if (error == 0)
    return;
  char reason[256];
  note_unsearchable(specification, error_text(error, reason, sizeof reason), tallies);
}

// A specification too long for the path buffer. One without wildcards names
// one file, as each name that the shell expanded from a pattern does, and that
// file is reported on standard output, whole and unprobed, as the pattern
// would have reported it. A pattern gets the note.
static void report_overlong(const char* specification, Tallies* tallies) {
  if (specification_has_wildcards(specification)) {
    note_unsearchable(specification, "Longer than 255 bytes", tallies);
    return;
  }
  DirectoryEntry entry;
  Enumeration enumeration;
  if (!enumeration_open(specification, &entry, &enumeration)) {
    note_enumeration_error(specification, tallies);
    return;
  }
  if (!(entry.attributes & ENTRY_DIRECTORY)) {
    stop_on_escape();
    report_unprobed(specification, "", tallies);
  }
  enumeration_close(enumeration);
}

static void walk_matches(const char* specification, Tallies* tallies) {
  char prefix[PATH_BUFFER_SIZE];   // the directory part, its separator included
  char path[PATH_BUFFER_SIZE];     // the specification, then each probe path

  size_t specificationLength = strnlen(specification, PATH_BUFFER_SIZE);
  if (specificationLength == PATH_BUFFER_SIZE) {
    report_overlong(specification, tallies);
    return;
  }
  size_t prefixLength = directory_prefix_length(specification);
  memcpy(prefix, specification, prefixLength);
  prefix[prefixLength] = 0;
  memcpy(path, specification, specificationLength + 1);

  DirectoryEntry entry;
  Enumeration enumeration;
  if (!enumeration_open(path, &entry, &enumeration)) {
    note_enumeration_error(specification, tallies);
    return;
  }
  do {
    if (entry.attributes & ENTRY_DIRECTORY)
      continue;
    stop_on_escape();
    // A path that does not fit is reported whole and not probed: cut, it
    // would name another file. So is a name that does not name its entry.
    if ((entry.attributes & ENTRY_NAME_NOT_EXACT) || !compose_probe_path(path, prefix, prefixLength, entry.name)) {
      report_unprobed(prefix, entry.name, tallies);
      continue;
    }
    probe_and_count(path, tallies);
  } while (enumeration_next(enumeration, &entry));
  note_enumeration_error(specification, tallies);
  enumeration_close(enumeration);
}

// The files that a walk met: probed, or given a failure line without.
static int32_t files_met(const Tallies* tallies) {
  return tallies->examinedFree + tallies->examinedInUse + tallies->unanswered;
}

// A specification that named no file (a typing error, a directory, a name
// gone since the shell listed it) leaves a file of the run unexamined: /F
// must not say that all were free.
void scan_files(const char* specification, Tallies* tallies) {
  const int32_t before = files_met(tallies);
  walk_matches(specification, tallies);
  if (files_met(tallies) == before)
    tallies->unmatched++;
}

// No enumeration, so that nothing in the name is a wildcard and a name that
// is not a file is not passed over in silence: the client library says what
// it is (missing, a directory, a device). One name in, one answer out.
void scan_name(const char* name, Tallies* tallies) {
  stop_on_escape();
  if (strnlen(name, PATH_BUFFER_SIZE) == PATH_BUFFER_SIZE)
    report_unprobed(name, "", tallies);
  else
    probe_and_count(name, tallies);
}

void scan_specifications(int argc, char** argv, Tallies* tallies) {
  const int end = end_of_switches(argc, argv);
  if (end == argc) {
    // The first argument is the specification whatever it begins with, and a
    // switch as well where it begins like one: as such it names no file that
    // the run leaves unexamined when it matches none.
    const int32_t unmatched = tallies->unmatched;
    scan_files(argv[1], tallies);
    if (in_switch_position(argv[1], 1))
      tallies->unmatched = unmatched;
  } else if (end > 1 && !in_switch_position(argv[1], switch_rule_index(1, end, argc))) {
    // With "--" in the run, a first argument that is a switch is only that.
    scan_files(argv[1], tallies);
  }
  if (host_shell_expands_wildcards) {
    // The shell has turned "dir/*.dat" into one argument per file.
    for (int i = 2; i < end; ++i)
      if (!in_switch_position(argv[i], switch_rule_index(i, end, argc)))
        scan_files(argv[i], tallies);
  }
  for (int i = end + 1; i < argc; ++i)
    scan_name(argv[i], tallies);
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

// Under /F: all free only when nothing was left unexamined, every
// specification named a file, and the whole report went out; in use only
// when every file was examined. A script acts on 0 and waits on 1.
static int verdict(const Tallies* tallies, bool outputFailed) {
  if (outputFailed || tallies->unanswered > 0 || tallies->unsearched > 0 || tallies->unmatched > 0)
    return VERDICT_UNKNOWN;
  if (tallies->examinedInUse > 0)
    return VERDICT_IN_USE;
  return tallies->examinedFree > 0 ? VERDICT_ALL_FREE : VERDICT_UNKNOWN;
}

int exit_status(FilterMode filter, const Tallies* tallies, bool outputFailed) {
  if (runOptions.verdict)
    return verdict(tallies, outputFailed);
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
