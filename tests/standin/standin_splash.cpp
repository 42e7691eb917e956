// A stand-in for the runtime's splash-screen library (jre\bin\splashscreen.dll):
// each call java's launcher makes is written, with its arguments, to the stand-in
// VM's log (STANDIN_LOG). For a screen at 200 %, it names the image's @2x form
// where that file exists, as the real library does.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_log.h"

namespace {

void log(const char *format, ...) {
  va_list args;
  va_start(args, format);
  standin::append_line(std::getenv("STANDIN_LOG"), format, args);
  va_end(args);
}

}  // namespace

extern "C" {

__declspec(dllexport) int SplashInit() {
  log("SplashInit");
  return 1;
}

__declspec(dllexport) int SplashLoadFile(const char *file) {
  log("SplashLoadFile %s", file);
  return 1;
}

__declspec(dllexport) void SplashSetFileJarName(const char *file, const char *jar) {
  log("SplashSetFileJarName %s %s", file, jar ? jar : "null");
}

__declspec(dllexport) void SplashSetScaleFactor(float scale) {
  log("SplashSetScaleFactor %g", static_cast<double>(scale));
}

__declspec(dllexport) int SplashGetScaledImgNameMaxPstfixLen(const char *file) {
  return static_cast<int>(std::strlen(file)) + 8;
}

__declspec(dllexport) unsigned char SplashGetScaledImageName(const char *jar, const char *file,
                                                             float *scale, char *name,
                                                             std::size_t size) {
  std::string scaled = file;
  const std::string::size_type dot = scaled.rfind('.');
  scaled.insert(dot == std::string::npos ? scaled.size() : dot, "@2x");
  std::FILE *there = jar ? nullptr : std::fopen(scaled.c_str(), "rb");
  if (!there || scaled.size() >= size) {
    if (there) std::fclose(there);
    return 0;
  }
  std::fclose(there);
  std::memcpy(name, scaled.c_str(), scaled.size() + 1);
  *scale = 2;
  return 1;
}
}
