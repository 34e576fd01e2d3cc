#pragma once
// Remarks of the link that the operator should read once but that change no
// outcome (a USB adapter that holds every acknowledge back, and how to set
// it right). By default they go to standard error; the window shows them in
// its status bar instead.

#include <functional>
#include <string>

namespace vt::link {

using NoticeHandler = std::function<void(const std::string&)>;

// Replaces the handler (null: standard error again).
void setNoticeHandler(NoticeHandler handler);

// Passes `text` to the handler, once per `key` (a port name) in this process.
void notice(const std::string& key, const std::string& text);

}  // namespace vt::link
