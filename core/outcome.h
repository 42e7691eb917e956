#pragma once

#include <string>

// How a launch step ended. A step that cannot deliver its value says why in
// `message` and asks for a non-zero exit status; the host decides how to show it.
struct Outcome {
  int status = 0;
  std::string message;

  bool ok() const { return status == 0; }
};

inline Outcome failed(std::string message) { return Outcome{1, std::move(message)}; }
