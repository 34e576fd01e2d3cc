/* Test equipment for the Windows tests under Wine: modem lines for
 * pseudo-terminals.
 *
 * A pseudo-terminal has no modem lines, so Wine's serial calls that read or
 * set them fail there (EscapeCommFunction, GetCommModemStatus), and since
 * Wine reads them on every poll of a WaitCommEvent, that wait ends at once
 * with ERROR_OPERATION_ABORTED before any byte arrives. A real adapter has
 * the lines. Preloaded into Wine (LD_PRELOAD), this library answers the
 * modem-line ioctls of a pseudo-terminal as an adapter with a device on the
 * other end does: DTR and RTS as last set, CTS, DSR and DCD on. Every other
 * call, and every other device, goes to the C library unchanged.
 *
 * Built by tests/CMakeLists.txt for the host (not for Windows). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

static int lines = TIOCM_DTR | TIOCM_RTS;

/* Unix 98 pseudo-terminal slaves: majors 136 to 143. */
static int is_pty(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  if ((request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) && is_pty(fd)) {
    int* v = (int*)arg;
    switch (request) {
      case TIOCMGET: *v = lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; break;
      case TIOCMSET: lines = *v & (TIOCM_DTR | TIOCM_RTS); break;
      case TIOCMBIS: lines |= *v & (TIOCM_DTR | TIOCM_RTS); break;
      case TIOCMBIC: lines &= ~*v; break;
    }
    return 0;
  }
  return real(fd, request, arg);
}
