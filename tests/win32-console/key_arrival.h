// Waiting, from inside a Wine console, for keys that the test sends to the
// console window from outside.
#pragma once

// Once the console window is in front, creates the file `marker`, which
// tells the test that it may send its keys now, then waits until `count` key presses have arrived whole (pressed and
// released) in the console's input. It reads none of them: they are left
// for the command. Returns false, with a message on standard error, when the
// keys do not all come within 15 seconds or the console cannot be read.
bool wait_for_key_presses(const char* marker, long count);
