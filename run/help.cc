/*
 * Recognizes the first argument's requests for help or for the version and prints either on
 * standard output. main checks these before any switch is parsed. The help text follows the host:
 * it offers more filespecs and the "--" form only where the shell expands wildcards, and notes the
 * cap on counted statuses only where one applies.
 */
#include "run/help.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "run/version.h"

// Exact, case-sensitive comparisons. "-h" and "-H" are both listed because strcmp does not fold
// case, and a longer argument such as "--HELP" is not help here.
bool asks_for_help(const char* argument) {
  return strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0 || strcmp(argument, "-H") == 0 ||
         strcmp(argument, "-?") == 0 || strcmp(argument, "/?") == 0;
}

// Only the long form. A "-v" or "/V" goes on to parse_switches, where no switch answers to V.
bool asks_for_version(const char* argument) {
  return strcmp(argument, "--version") == 0;
}

void print_help() {
  // The %s adds further filespecs only where the shell expands wildcards, since only there does
  // scan_specifications walk arguments after the first.
  printf("Usage: dravolin filespec%s [/A|/N|/U] [/S] [/F] [/O=owner] [/D]\n",
         host_shell_expands_wildcards ? " [filespec...]" : "");
  if (host_shell_expands_wildcards)
    printf("       dravolin [switches] -- name...\n");
  printf("       dravolin --help | --version\n\n");
  printf("Reports which data files are in use by someone else. Every file that\n");
  printf("filespec matches (wildcards * and ?) is opened in exclusive mode through\n");
  printf("the engine's client library, and closed again at once.\n\n");
  printf("  /A        print every file, with or without users (the default)\n");
  printf("  /N        print and count only the files with no users\n");
  printf("  /U        print and count only the files with users active\n");
  printf("  /S        print the summary only; failures are still printed\n");
  printf("  /F        the exit status says whether every file was examined and\n");
  printf("            found free (see below); the output stays the same\n");
  printf("  /O=owner  send this owner name with every open: up to 66 bytes of text,\n");
  printf("            or 0x and pairs of hexadecimal digits for up to 32 bytes\n");
  printf("  /D        trace every request to the client library\n");
  printf("A switch may begin with / or -, and its letter may be in either case.\n");
  if (host_shell_expands_wildcards) {
    printf("After --, every argument is one file's name, taken as it is: no switch,\n");
    printf("no wildcard, and each gets its line or its count.\n");
  }
  printf("Press Esc to stop a run between two files.\n\n");
  printf("Exit status:\n");
  printf("  0         the run completed under /A\n");
  printf("  1         no argument; /O without =; Esc; or, under /A, a report that\n");
  printf("            could not be written\n");
  printf("  N         the number of files with no users under /N, with users\n");
  printf("            active under /U\n");
  // A maximum below INT_MAX means capped() in the driver clamps the /N and /U counts. For example,
  // with a maximum of 255, 300 counted files would exit with 255.
  if (host_exit_status_max < INT_MAX)
    printf("            (a count above %d gives %d)\n", host_exit_status_max, host_exit_status_max);
  // These statuses must agree with verdict() and early_exit_status() in the driver.
  printf("Exit status with /F, whatever /A, /N or /U say:\n");
  printf("  0         every file was examined and has no users, every filespec\n");
  printf("            named at least one, and the report was written\n");
  printf("  1         every file was examined, and one or more have users active\n");
  printf("  2         anything else: a file that could not be examined, a filespec\n");
  printf("            that could not be searched or named no file, /O without =,\n");
  printf("            Esc, or a report that could not be written\n");
  printf("\nMore: %s\n", DRAVOLIN_MORE_HELP);
}

void print_version() {
  printf("dravolin %s\n", DRAVOLIN_VERSION);
}
