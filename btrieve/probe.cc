#include "btrieve/probe.h"

#include <stdio.h>
#include <string.h>

#include "btrieve/request.h"
#include "platform/platform.h"

// The data buffer: the owner bytes handed to the engine with every open.
static unsigned char dataBuffer[PATH_BUFFER_SIZE];

// Whether paths are shown on a terminal: -1 until first asked.
static int showOnTerminal = -1;

// Room for the longest text shown: an entry's name.
constexpr size_t SHOWN_SIZE = ENTRY_NAME_SIZE;

// Written to a file or a pipe a path goes out byte for byte, for the scripts
// that read it; on a terminal a control character in a name (an escape
// sequence, a newline) would act on the screen, so there each one is shown
// as "?". Which characters those are is the host's to say. A character that
// does not fit whole is left out with the rest.
const char* shown_text(const char* text, bool onTerminal, char* buffer, size_t size) {
  if (!onTerminal)
    return text;
  size_t in = 0, out = 0;
  while (text[in]) {
    bool control;
    size_t length = terminal_character_length(text + in, &control);
    size_t shownLength = control ? 1 : length;
    if (shownLength > size - 1 - out)
      break;
    if (control)
      buffer[out] = '?';
    else
      memcpy(buffer + out, text + in, length);
    out += shownLength;
    in += length;
  }
  buffer[out] = 0;
  return buffer;
}

// A path as it is shown on standard output.
static const char* shown(const char* text, char* buffer) {
  if (showOnTerminal < 0)
    showOnTerminal = output_is_terminal() ? 1 : 0;
  return shown_text(text, showOnTerminal != 0, buffer, SHOWN_SIZE);
}

void print_open_failure(const char* head, const char* tail, int status) {
  char headShown[SHOWN_SIZE], tailShown[SHOWN_SIZE];
  printf("Unable to Open File %s%s - %d!\n", shown(head, headShown), shown(tail, tailShown), status);
}

static void print_no_users(const char* filePath) {
  char pathShown[SHOWN_SIZE];
  print_output("File %s has no users.\n", shown(filePath, pathShown));
}

// All that a probe writes while it holds a file: the open's and the close's
// trace and the file's line, whose path is at most SHOWN_SIZE - 1 bytes as
// shown and shorter than PATH_BUFFER_SIZE as given.
static_assert(2 * TRACE_TEXT_MAX + sizeof "File  has no users.\n" - 1 + SHOWN_SIZE - 1 < HELD_OUTPUT_SIZE,
              "the text held while a file is open must fit whole");
static_assert(static_cast<size_t>(PATH_BUFFER_SIZE) <= SHOWN_SIZE, "a path given is no longer than one shown");

// From the open of a file to its close a stop is held back, and nothing is
// written: a write can block on a full pipe or a stopped reader, and with a
// stop held the process would then neither stop nor go on. What is written
// meanwhile goes out just after, in its order.
static void hold_file() {
  hold_stops();
  hold_output();
}

static void release_file() {
  allow_stops();
  release_output();
}

ProbeOutcome probe_file(const char* filePath, int* openStatus) {
  char keyBuffer[PATH_BUFFER_SIZE];

  // A longer path cannot be handed over whole, and a cut one would name
  // another file.
  size_t pathLength = strnlen(filePath, PATH_BUFFER_SIZE);
  if (pathLength == PATH_BUFFER_SIZE) {
    print_open_failure(filePath, "", STATUS_INVALID_FILE_NAME);
    if (openStatus)
      *openStatus = STATUS_INVALID_FILE_NAME;
    return OUTCOME_NOT_COUNTED;
  }
  memcpy(keyBuffer, filePath, pathLength + 1);

  // The owner bytes and the byte after them; only the owner bytes are counted.
  memcpy(dataBuffer, runOptions.ownerName, static_cast<size_t>(runOptions.ownerLength) + 1);

  requestBlock.operation = OP_OPEN;
  requestBlock.dataBuffer = dataBuffer;
  requestBlock.dataLength = static_cast<uint16_t>(runOptions.ownerLength);
  requestBlock.keyBuffer = keyBuffer;
  requestBlock.keyNumber = OPEN_MODE_EXCLUSIVE;
  hold_file();
  int status = call_btrieve(&requestBlock);
  if (status != STATUS_SUCCESS)
    release_file();
  if (openStatus)
    *openStatus = status;

  ProbeOutcome outcome = OUTCOME_NOT_COUNTED;
  if (status == STATUS_SUCCESS) {
    bool reported = runOptions.filter != FILTER_USERS_ACTIVE && !runOptions.summaryOnly;
    if (runOptions.filter != FILTER_USERS_ACTIVE)
      outcome = OUTCOME_NO_USERS;
    // A trace shows the requests in their order, with the file's line
    // between its open and its close; untraced, the line follows the close.
    // Either way it is written once the file is closed (hold_file).
    if (reported && runOptions.trace)
      print_no_users(filePath);
    // The close goes out on the open's block as the library left it.
    requestBlock.operation = OP_CLOSE;
    call_btrieve(&requestBlock);
    release_file();
    if (reported && !runOptions.trace)
      print_no_users(filePath);
  } else if (status == STATUS_FILE_IN_USE) {
    if (runOptions.filter != FILTER_NO_USERS) {
      if (!runOptions.summaryOnly) {
        char pathShown[SHOWN_SIZE];
        printf("File %s has users active.\n", shown(filePath, pathShown));
      }
      outcome = OUTCOME_USERS_ACTIVE;
    }
  } else {
    print_open_failure(filePath, "", status);
  }
  return outcome;
}

int reset_client() {
  // Data buffer, data length and position block go out as the last request
  // left them.
  requestBlock.keyNumber = 0;
  requestBlock.keyBuffer = nullptr;
  requestBlock.operation = OP_RESET;
  return call_btrieve(&requestBlock);
}
