// What the command needs of its host: a description of the host's
// conventions, directory enumeration with wildcards, the console keyboard and
// the process's start and end. One implementation file per host.
#pragma once

#include <stddef.h>
#include <stdint.h>

// "/" begins an absolute path here, so it cannot also begin a switch.
extern const bool host_slash_begins_path;

// The shell expands wildcards, so one specification arrives as many arguments.
extern const bool host_shell_expands_wildcards;

// The largest exit status that a parent process can read back whole.
extern const int host_exit_status_max;

// Attribute bit of a directory entry that is itself a directory.
constexpr uint32_t ENTRY_DIRECTORY = 0x10;

// Attribute bit of an entry whose name, as the host gives it here, does not
// name that entry: the host could not convert its own name exactly and has
// no other name for it. The name is then fit to be shown, never opened.
constexpr uint32_t ENTRY_NAME_NOT_EXACT = 0x100;

// Room for an entry's name: at most 259 characters and a zero byte.
constexpr int ENTRY_NAME_SIZE = 260;

struct DirectoryEntry {
  uint32_t attributes;          // ENTRY_DIRECTORY, ENTRY_NAME_NOT_EXACT or 0
  char name[ENTRY_NAME_SIZE];   // the entry's name, zero-terminated
};

// An open enumeration; only one is open at a time.
typedef void* Enumeration;

// Opens an enumeration of the entries that match the specification within
// the one directory it names, and gives the first. False when nothing
// matches or the specification cannot be searched; enumeration_error tells
// which.
bool enumeration_open(const char* specification, DirectoryEntry* first, Enumeration* handle);

// Gives the next matching entry; false at the end or on a failure, which
// enumeration_error tells apart.
bool enumeration_next(Enumeration handle, DirectoryEntry* entry);

// Why the last enumeration_open or enumeration_next gave no entry: 0 when
// nothing (more) matched, otherwise the host's code of the failure.
int enumeration_error();

// The host's own words for an error code from enumeration_error, without a
// final period or line end, in buffer (of size bytes) or in static text.
const char* error_text(int code, char* buffer, size_t size);

void enumeration_close(Enumeration handle);

// The length of the path's directory part, its last separator included; 0
// when the path has none and so names something in the current directory.
size_t directory_prefix_length(const char* path);

// Whether the last component of a specification holds a wildcard, as it was
// typed: a character that the host had to show another way does not make one.
bool specification_has_wildcards(const char* specification);

// The length in bytes of the character that text begins with, in the
// encoding in which the command reads its arguments: 1 where every character
// is one byte, more for a character of several. Never past the text's end.
size_t argument_character_length(const char* text);

// Whether the path names an existing entry of any kind, a dangling symbolic
// link included.
bool path_names_entry(const char* path);

// Whether a key press is waiting at the console keyboard. Never blocks;
// without a console keyboard the answer is always no.
bool key_waiting();

// One waiting key press, read without echo, as a character code (Esc is 27).
int read_key();

// Whether standard output is a terminal, where a control character would act
// on the screen rather than be shown.
bool output_is_terminal();

// The same of standard error.
bool error_is_terminal();

// The length in bytes of the character that text begins with, as a terminal
// reads it, and in *control whether it would act on the screen rather than
// be shown: such a character is shown as "?".
size_t terminal_character_length(const char* text, bool* control);

// From the open of a file to its close, a job-control stop (Ctrl-Z, SIGTSTP,
// SIGTTIN, SIGTTOU) is held back; allow_stops takes one that came meanwhile. Stopped with the
// file open, the process would keep every other user of the file out until
// it was continued. Neither makes a system call unless a stop came.
void hold_stops();
void allow_stops();

// Makes the process ready to run; called first thing.
void platform_start();

// The arguments as the command reads them, in the code page in which it
// names files, replacing those that the process was started with where the
// host holds its command line in another encoding. Called once, after
// platform_start; what it gives lives until the process ends.
void host_arguments(int* argc, char*** argv);

// Ends the process with the status after the standard streams are written
// out, leaving the console as it was found.
[[noreturn]] void platform_exit(int status);

constexpr int KEY_ESCAPE = 27;
