// The single request block and the one road to the client library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "btrieve/client_entry.h"

// Key-buffer length told to the library on every request, whatever the key
// buffer holds and also when there is none.
constexpr uint8_t KEY_LENGTH_PASSED = 255;

struct RequestBlock {
  uint16_t operation;                                 // operation code
  unsigned char positionBlock[POSITION_BLOCK_SIZE];   // the library's own; never touched here
  void* dataBuffer;                                   // data sent with the request, or null
  uint16_t dataLength;                                // bytes sent; the library may write it back
  void* keyBuffer;                                    // key sent with the request, or null
  int16_t keyNumber;                                  // key number; the open mode of OP_OPEN
};

// The process's one request block; zero at start and never cleared.
extern RequestBlock requestBlock;

// Issues the block, tracing it when asked; returns the status as a signed
// 16-bit number widened to int.
int call_btrieve(RequestBlock* block);

// Hands the parts of a request to the library's entry and returns the low
// 16 bits of its status. Only call_btrieve calls it.
uint16_t client_call(uint16_t operation, void* positionBlock, void* dataBuffer, uint16_t* dataLength,
                     void* keyBuffer, int keyNumber);

// The longest trace text of one request: "Op: %d, Buflen: %d, KeyNum: %d "
// and "Status: %d\n", with five digits for each length and code, and a sign
// and five digits for the key number and the status.
constexpr size_t TRACE_TEXT_MAX = sizeof "Op: 65535, Buflen: 65535, KeyNum: -32768 Status: -32768\n" - 1;

// Room for the text held while a file is open (hold_output); the probe
// checks that all it writes there fits.
constexpr size_t HELD_OUTPUT_SIZE = 512;

// Standard output for what is written while a file is held open. A write can
// block for as long as the reader likes (a full pipe, a stopped pager), and
// meanwhile every other user of the file would be refused and a stop held
// back. So from hold_output to release_output the text is kept, and written
// at the release in its order, byte for byte; at other times it goes out at
// once.
void hold_output();
void release_output();
[[gnu::format(printf, 1, 2)]] void print_output(const char* format, ...);
