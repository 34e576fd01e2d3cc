/*
 * Passes each remark on once per key, to the installed handler or else to standard error.
 */
#include "link/Notice.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace vt::link {

namespace {

std::mutex gMutex;
NoticeHandler gHandler;
std::set<std::string> gSaid;

}  // namespace

void setNoticeHandler(NoticeHandler handler) {
  std::lock_guard lock(gMutex);
  gHandler = std::move(handler);
}

void notice(const std::string& key, const std::string& text) {
  NoticeHandler handler;
  {
    std::lock_guard lock(gMutex);
    if (!gSaid.insert(key).second) return;
    // Copied so that the handler runs without the lock: one that called notice() or
    // setNoticeHandler() itself would otherwise lock gMutex twice.
    handler = gHandler;
  }
  if (handler) {
    handler(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace vt::link
