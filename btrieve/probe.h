// The exclusive-open probe of one file and the run's closing reset.
#pragma once

#include <stddef.h>

#include "btrieve/run_options.h"

// Opens filePath in exclusive mode, closes it again when that succeeds,
// prints the file's line as the run's filter allows and returns what to count.
// Where openStatus is given it receives the open's status, whatever the
// filter made of it.
ProbeOutcome probe_file(const char* filePath, int* openStatus = nullptr);

// Sends the one reset that ends a completed run; returns its status.
int reset_client();

// Prints the failure line for the path made of head and tail, so that a path
// too long to compose is still reported whole.
void print_open_failure(const char* head, const char* tail, int status);

// Text as it is shown on a stream: unchanged, or where the stream is a
// terminal a copy in buffer (size bytes, cut to fit) with each control
// character as "?".
const char* shown_text(const char* text, bool onTerminal, char* buffer, size_t size);
