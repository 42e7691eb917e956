#include "host.h"

// Linux copies are updated by their package manager (apt, dnf).
bool prepare_update(const LaunchConfiguration &, std::vector<std::string> &) { return false; }
