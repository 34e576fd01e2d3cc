/*
 * Prints the commands' lines and remembers what went wrong with them. Text passes through
 * util::displayText() before it reaches a stream. Standard output and the last error each have a
 * mutex, and the first failed write stays stored until stdoutFailure() is asked.
 */
#include "cli/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/Utf8.h"

namespace vt::cli {

namespace {

std::mutex gOutMutex;
std::string gStdoutFailure;
const char* gProgram = "veltrane-flash";
std::mutex gErrMutex;
std::string gLastError;

}  // namespace

void out(const std::string& line) { outText(line + "\n"); }

void outText(const std::string& lines) {
  const std::string text = util::displayText(lines);
  std::lock_guard<std::mutex> lock(gOutMutex);
  // Cleared so that a failure below is not explained by an older error.
  errno = 0;
  // The flush is part of the test, since fputs() may only fill the buffer and the error then shows
  // when it is emptied.
  const bool ok = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  if (!ok && gStdoutFailure.empty()) gStdoutFailure = errno ? std::strerror(errno) : "write failed";
  // The stream stays in its error state otherwise; the next line tries again.
  std::clearerr(stdout);
}

std::string stdoutFailure() {
  std::lock_guard<std::mutex> lock(gOutMutex);
  return gStdoutFailure;
}

void setProgramName(const char* name) { gProgram = name; }

std::string lastError() {
  std::lock_guard<std::mutex> lock(gErrMutex);
  return gLastError;
}

void err(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(gErrMutex);
    gLastError = util::displayText(line);
  }
  std::fputs((std::string(gProgram) + ": " + util::displayText(line) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vt::cli
