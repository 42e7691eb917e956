#pragma once

// What the entries tell the update check (windows/update_windows.cpp).

// How a start treats a newer release kept in the user's cache: the GUI
// launcher asks, the console launcher at most says one line (where the
// bundle asked for it), the service launcher neither asks nor checks.
enum class UpdateMode { none, ask, notify };

void record_update_mode(UpdateMode mode);

// True where this process is one of the launcher's own hidden children (the
// check, or the upgrade run from a copy in the user's cache), which it has
// then run, with `status` its exit status.
bool run_update_child(int &status);

// Waits for the start of a check that this launch began (before the process
// ends, which would end its starting thread too).
void wait_for_update_start();
