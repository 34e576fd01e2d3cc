// A wall clock that jumps, for a test: preloaded (LD_PRELOAD) into a program
// under test, it adds to CLOCK_REALTIME the seconds written in the file
// VT_CLOCK_OFFSET_FILE names (read at every call; no file: no shift), and
// so to gettimeofday (Qt's wall clock). The monotonic clock is left alone,
// as a system's clock step leaves it.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

namespace {

long long offsetSeconds() {
  const char* name = getenv("VT_CLOCK_OFFSET_FILE");
  if (!name) return 0;
  FILE* f = fopen(name, "r");
  if (!f) return 0;
  long long s = 0;
  if (fscanf(f, "%lld", &s) != 1) s = 0;
  fclose(f);
  return s;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  static int (*real)(clockid_t, struct timespec*) = nullptr;
  if (!real) real = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += offsetSeconds();
  return r;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept {
  static int (*real)(struct timeval*, void*) = nullptr;
  if (!real) real = reinterpret_cast<int (*)(struct timeval*, void*)>(dlsym(RTLD_NEXT, "gettimeofday"));
  const int r = real(tv, tz);
  if (r == 0 && tv) tv->tv_sec += offsetSeconds();
  return r;
}
