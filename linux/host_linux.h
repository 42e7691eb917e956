#pragma once

#include <string>

// Linux-only parts of the host, used by the entry and by tests.

void record_argument_state(int count, char **vector);

// The folder part of an absolute executable path: everything before its last
// '/'. False when the path holds no '/'.
bool directory_of(const std::string &path, std::string &directory);
