// The help text and the version, asked for by the first argument.
#pragma once

// Whether the first argument asks for the help text, or for the version.
bool asks_for_help(const char* argument);
bool asks_for_version(const char* argument);

// Both on standard output.
void print_help();
void print_version();
