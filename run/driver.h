// The walk over the matching files, the summary and the exit status.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "btrieve/run_options.h"

struct Tallies {
  int32_t noUsers;         // files found free, as the filter counts them
  int32_t usersActive;     // files found in use, as the filter counts them
  int32_t examinedFree;    // files found free, whatever the filter
  int32_t examinedInUse;   // files found in use, whatever the filter
  int32_t unanswered;      // files given an "Unable to Open File" line
  int32_t unsearched;      // specifications given an "Unable to Search" note
  int32_t unmatched;       // specifications that named no file at all
};

void print_usage();

// Puts the directory prefix and an entry's name together into path, a
// buffer of PATH_BUFFER_SIZE bytes. False, with path untouched, when the two
// take more than PATH_BUFFER_SIZE - 1 bytes.
bool compose_probe_path(char* path, const char* prefix, size_t prefixLength, const char* name);

// Probes every file that the specification matches, adding to the tallies.
// Does not return when Esc is pressed.
void scan_files(const char* specification, Tallies* tallies);

// Probes the one file that name names, as it is: no wildcard, and a
// directory, a device or a missing name gets its failure line.
void scan_name(const char* name, Tallies* tallies);

// Walks the run's specifications: the first argument, and where the shell
// expands wildcards every other argument that is not a switch. The names
// after "--" are each probed as they are.
void scan_specifications(int argc, char** argv, Tallies* tallies);

void print_summary(FilterMode filter, const Tallies* tallies);

// The exit status of a completed walk. outputFailed: the report could not
// be written whole. Under /F it is a verdict (VERDICT_ALL_FREE and the
// rest), whatever the filter.
int exit_status(FilterMode filter, const Tallies* tallies, bool outputFailed);

// The exit status of a run that ends early (Esc, an owner switch without
// "="): 1, or under /F the verdict that nothing is known.
int early_exit_status();
