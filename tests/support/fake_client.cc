/*
 * Records each request that reaches client_entry in calls, with copies of its key, data and
 * position block, and answers it from a queue of scripted statuses. A test calls reset, then
 * queues answers; a call consumes one when any are left. Only once the queue is empty does an open
 * whose key is listed in keysAnswered88 get STATUS_FILE_IN_USE, and every other call gets
 * STATUS_SUCCESS.
 */
#include "support/fake_client.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "btrieve/client_entry.h"
#include "btrieve/request.h"
#include "btrieve/run_options.h"

namespace fake_client {
std::vector<RecordedCall> calls;
std::deque<ScriptedAnswer> answers;
std::vector<std::string> keysAnswered88;
bool watchStdout;

void reset() {
  calls.clear();
  answers.clear();
  keysAnswered88.clear();
  watchStdout = false;
  memset(&requestBlock, 0, sizeof requestBlock);
  memset(&runOptions, 0, sizeof runOptions);
}

void answer(int status) { answers.push_back({status, false, 0}); }

void answer_with_length(int status, uint32_t lengthBack) { answers.push_back({status, true, lengthBack}); }

// Everything handed to standard output so far, buffered bytes included: the
// captured stream is a file, read back from its start.
static std::string stdout_so_far() {
  fflush(stdout);
  int fd = fileno(stdout);
  // The current offset is how much has been written so far; on a pipe or terminal lseek gives -1,
  // and before any output it gives 0, so either way the result is empty.
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end <= 0)
    return "";
  std::string text(static_cast<size_t>(end), '\0');
  lseek(fd, 0, SEEK_SET);
  ssize_t n = read(fd, &text[0], text.size());
  // Puts the offset back at the end, so the command's next output follows what was written rather
  // than landing where the read stopped.
  lseek(fd, end, SEEK_SET);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}
}  // namespace fake_client

extern "C" int CLIENT_ENTRY_CALL client_entry(uint16_t operation, void* positionBlock, void* dataBuffer,
                                              uint32_t* dataLength, void* keyBuffer, uint8_t keyLength,
                                              int8_t keyNumber) {
  RecordedCall call{};
  call.operation = operation;
  call.positionBlock = positionBlock;
  call.dataBuffer = dataBuffer;
  call.lengthSent = *dataLength;
  if (dataBuffer)
    call.dataBytes.assign(static_cast<const char*>(dataBuffer), *dataLength + 1);
  call.keyBuffer = keyBuffer;
  if (keyBuffer)
    call.key = static_cast<const char*>(keyBuffer);
  call.keyLength = keyLength;
  call.keyNumber = keyNumber;
  call.positionBytes.assign(static_cast<const char*>(positionBlock), POSITION_BLOCK_SIZE);
  if (fake_client::watchStdout)
    call.stdoutSoFar = fake_client::stdout_so_far();
  fake_client::calls.push_back(call);

  // A scripted answer wins over the key rule. With answer_with_length(88, 5) queued, the first
  // call returns 88 and sets *dataLength to 5, and the next falls through to keysAnswered88 or 0.
  if (!fake_client::answers.empty()) {
    ScriptedAnswer a = fake_client::answers.front();
    fake_client::answers.pop_front();
    if (a.writeLength)
      *dataLength = a.lengthBack;
    return a.status;
  }
  // Compares the whole key, so a listed path must equal the key exactly.
  for (const std::string& busy : fake_client::keysAnswered88)
    if (operation == OP_OPEN && call.key == busy)
      return STATUS_FILE_IN_USE;
  return STATUS_SUCCESS;
}
