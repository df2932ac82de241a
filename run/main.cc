// dravolin: reports which data files of the record manager are in use.
//
// Every file that matches the specification is opened in exclusive mode
// through the engine's client library: success means nobody else has it,
// status 88 means users are active.

#include <stdio.h>

#include "btrieve/probe.h"
#include "btrieve/run_options.h"
#include "platform/platform.h"
#include "run/driver.h"
#include "run/help.h"
#include "run/switches.h"

// Whether standard output lost anything that the run wrote to it.
static bool output_failed() {
  return fflush(stdout) != 0 || ferror(stdout);
}

int main(int argc, char** argv) {
  platform_start();
  host_arguments(&argc, &argv);
  if (argc < 2) {
    print_usage();
    platform_exit(1);
  }
  if (asks_for_help(argv[1])) {
    print_help();
    platform_exit(output_failed() ? 1 : 0);
  }
  if (asks_for_version(argv[1])) {
    print_version();
    platform_exit(output_failed() ? 1 : 0);
  }
  if (!parse_switches(argc, argv))
    platform_exit(early_exit_status());

  Tallies tallies = {};
  scan_specifications(argc, argv, &tallies);
  FilterMode filter = static_cast<FilterMode>(runOptions.filter);
  print_summary(filter, &tallies);
  reset_client();

  platform_exit(exit_status(filter, &tallies, output_failed()));
}
