#pragma once

#include <string>

// Windows-only parts of the host, used by the entry.

void record_argument_state(int count, char **vector);

// The executable's file name without its folder and its ".exe".
std::string program_name();
