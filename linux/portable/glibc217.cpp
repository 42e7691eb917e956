// Linked into the shipped launcher only (linux/portable/build.sh): binds what
// glibc 2.31 would resolve to a version above GLIBC_2.17 to its older version,
// so that the launcher starts on any glibc from 2.17 on.
#include <cstddef>

// memcpy@GLIBC_2.14 differs from the first version only in that it may break
// on overlapping copies, which no caller makes. The static C++ runtime calls
// memcpy too, so every call is sent here by -Wl,--wrap=memcpy.
extern "C" void *memcpy_glibc_2_2_5(void *to, const void *from, std::size_t size);
__asm__(".symver memcpy_glibc_2_2_5,memcpy@GLIBC_2.2.5");

extern "C" void *__wrap_memcpy(void *to, const void *from, std::size_t size) {
  return memcpy_glibc_2_2_5(to, from, size);
}
