#pragma once

#include "outcome.h"

// Runs one launch from the launcher's folder to the end of the Java program,
// printing the launch report on standard output unless the configuration
// switches it off.
Outcome launch();
