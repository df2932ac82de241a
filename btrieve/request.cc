#include "btrieve/request.h"

#include <stdarg.h>
#include <stdio.h>

#include "btrieve/run_options.h"

RequestBlock requestBlock;

// Defined here rather than in run control, so that the engine access code
// links on its own; only the switch pass writes it.
RunOptions runOptions;

static char heldOutput[HELD_OUTPUT_SIZE];
static size_t heldLength;
static bool outputHeld;

static void write_held_output() {
  fwrite(heldOutput, 1, heldLength, stdout);
  heldLength = 0;
}

void hold_output() {
  outputHeld = true;
}

void release_output() {
  outputHeld = false;
  write_held_output();
}

void print_output(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t room = sizeof heldOutput - heldLength;
  int length = outputHeld ? vsnprintf(heldOutput + heldLength, room, format, args) : -1;
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < room) {
    heldLength += static_cast<size_t>(length);
    return;
  }
  // Not held; or, which its size rules out, no room left: written at once
  // after what is held rather than cut.
  write_held_output();
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

int call_btrieve(RequestBlock* block) {
  if (runOptions.trace)
    print_output("Op: %d, Buflen: %d, KeyNum: %d ", block->operation, block->dataLength, block->keyNumber);
  uint16_t result = client_call(block->operation, block->positionBlock, block->dataBuffer, &block->dataLength,
                                block->keyBuffer, block->keyNumber);
  // Statuses are signed 16-bit numbers: 65535 reads as -1.
  int status = result >= 0x8000 ? result - 0x10000 : result;
  if (runOptions.trace)
    print_output("Status: %d\n", status);
  return status;
}

uint16_t client_call(uint16_t operation, void* positionBlock, void* dataBuffer, uint16_t* dataLength,
                     void* keyBuffer, int keyNumber) {
  // Only the low eight bits of the key number reach the library, as a
  // signed byte: -4 goes out as 0xFC.
  int low = keyNumber & 0xFF;
  int8_t keyByte = static_cast<int8_t>(low >= 0x80 ? low - 0x100 : low);

  // The library reads and writes a 32-bit length; the block holds 16 bits.
  uint32_t length = dataLength ? *dataLength : 0;
  int result = client_entry(operation, positionBlock, dataBuffer, &length, keyBuffer, KEY_LENGTH_PASSED, keyByte);
  if (dataLength)
    *dataLength = static_cast<uint16_t>(length & 0xFFFF);
  return static_cast<uint16_t>(static_cast<unsigned>(result) & 0xFFFF);
}
