#include "client/client-common.h"

#include <stdlib.h>
#include <string.h>

#include "btrieve/client_entry.h"

// Callers are single-threaded: the table of open files and the serial counter
// below are not guarded.

namespace {

// What the position block holds for an open file. The block is the caller's
// memory and may be stale, zeroed or forged, so nothing read from it is used
// until it matches a slot of the table of open files.
struct BlockRecord {
  uint64_t magic;
  uint64_t serial;
  HostFile file;
  uint64_t slot;
};
static_assert(sizeof(BlockRecord) <= POSITION_BLOCK_SIZE, "the record must fit in a position block");

constexpr uint64_t kBlockMagic = 0x6b6c62746e6c6364ULL;

// One file open through the library. Serials start at 1 and are never
// reused, so a block whose file was closed, by a close or a reset, never
// matches again; serial 0 marks a free slot.
struct OpenFile {
  uint64_t serial;
  HostFile file;
};

// The table starts in static storage, which holds every file the command
// ever has open at once; a caller that holds more, such as dravolin-hold,
// makes it grow on the heap, doubling each time.
constexpr size_t kStaticSlots = 8;
OpenFile staticSlots[kStaticSlots];
OpenFile* slots = staticSlots;        // the table
size_t slotCount = kStaticSlots;      // its length
uint64_t lastSerial = 0;              // the serial given last

// The key buffer holds a zero-terminated path of at most 255 characters with
// a key length of 255, so the terminator may be the byte just past the key
// length. Returns null for a name that cannot be used.
const char* path_from_key(const void* key, uint8_t key_length) {
  if (key == nullptr) return nullptr;
  const char* text = static_cast<const char*>(key);
  const void* terminator = memchr(text, '\0', size_t{key_length} + 1);
  if (terminator == nullptr || terminator == text) return nullptr;
  return text;
}

// The slot that a position block records, or null if it records none.
OpenFile* find_open(const void* block) {
  BlockRecord record;
  memcpy(&record, block, sizeof record);
  if (record.magic != kBlockMagic || record.slot >= slotCount) return nullptr;
  OpenFile* slot = &slots[record.slot];
  if (slot->serial == 0 || slot->serial != record.serial || slot->file != record.file) return nullptr;
  return slot;
}

// A free slot, growing the table when every slot is taken; null when no
// memory is left.
OpenFile* free_slot() {
  for (size_t i = 0; i < slotCount; ++i)
    if (slots[i].serial == 0) return &slots[i];
  const size_t grown = slotCount * 2;
  OpenFile* table = static_cast<OpenFile*>(calloc(grown, sizeof *table));
  if (table == nullptr) return nullptr;
  memcpy(table, slots, slotCount * sizeof *table);
  if (slots != staticSlots) free(slots);
  OpenFile* first_new = &table[slotCount];
  slots = table;
  slotCount = grown;
  return first_new;
}

int record_open(void* block, HostFile file) {
  OpenFile* slot = free_slot();
  if (slot == nullptr) return STATUS_IO_ERROR;
  slot->serial = ++lastSerial;
  slot->file = file;
  const BlockRecord record{kBlockMagic, slot->serial, file, static_cast<uint64_t>(slot - slots)};
  memset(block, 0, POSITION_BLOCK_SIZE);
  memcpy(block, &record, sizeof record);
  return STATUS_SUCCESS;
}

int open_file(void* block, const void* key, uint8_t key_length, int8_t mode) {
  if (mode != OPEN_MODE_NORMAL && mode != OPEN_MODE_EXCLUSIVE) return STATUS_INVALID_OPERATION;
  // Nothing in the library can be reached without a position block; this is
  // the caller's fault, and no status fits better than an I/O error.
  if (block == nullptr) return STATUS_IO_ERROR;
  // A block that still records an open file is not overwritten: its file could
  // then only be closed by a reset.
  if (find_open(block) != nullptr) return STATUS_IO_ERROR;
  const char* path = path_from_key(key, key_length);
  if (path == nullptr) return STATUS_INVALID_FILE_NAME;

  HostFile file;
  int status = host_open(path, mode, &file);
  if (status != STATUS_SUCCESS) return status;
  status = record_open(block, file);
  if (status != STATUS_SUCCESS) host_close(file);
  return status;
}

int close_file(void* block) {
  // As for an open: no block, no file to find.
  if (block == nullptr) return STATUS_IO_ERROR;
  OpenFile* slot = find_open(block);
  if (slot == nullptr) return STATUS_FILE_NOT_OPEN;
  const HostFile file = slot->file;
  slot->serial = 0;
  memset(block, 0, POSITION_BLOCK_SIZE);
  host_close(file);
  return STATUS_SUCCESS;
}

int reset() {
  for (size_t i = 0; i < slotCount; ++i) {
    if (slots[i].serial != 0) host_close(slots[i].file);
    slots[i].serial = 0;
  }
  host_forget();
  return STATUS_SUCCESS;
}

}  // namespace

int handle_request(uint16_t operation, void* positionBlock, const void* keyBuffer, uint8_t keyLength,
                   int8_t keyNumber) {
  switch (operation) {
    case OP_OPEN:
      return open_file(positionBlock, keyBuffer, keyLength, keyNumber);
    case OP_CLOSE:
      return close_file(positionBlock);
    case OP_RESET:
      return reset();
    default:
      return STATUS_INVALID_OPERATION;
  }
}
