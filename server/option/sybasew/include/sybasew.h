// mox_sybasew's pieces shared by its two files, its tests and its fuzz target: the
// start-up hooks' helpers (library link, environment) and the texts built from settings
// and from what the server sends.
#pragma once

#include <cstddef>
#include <string>

int sybasew_main(int argc, char** argv);

// The library link's name in the system library directory.
extern char glinkfile[1024];
int LinkLibFile(void);

// The directories SetEnv derives from the library path: the library's own (dir) and the
// one two levels above it (home); false when the path has too few "/" for either.
bool sybasew_env_dirs(const char* libpath, std::string* dir, std::string* home);

// A value for a '...' literal: each ' doubled.
std::string sybasew_quoted(const char* value);

// Appends a server message to the collected texts (joined by newlines), keeping the
// buffer zero-terminated within its size.
void sybasew_append_message(char* buffer, std::size_t size, const char* text);
