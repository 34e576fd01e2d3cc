#pragma once
// What the commands print: a line on standard output, a message on standard
// error. File names are bytes; both show a byte that is not part of valid
// UTF-8 as U+FFFD. The hexadecimal texts are util/Hex.h's.

#include <string>

namespace vt::cli {

void out(const std::string& line);
// Text of whole lines, each with its own newline, as out() writes them.
void outText(const std::string& lines);
// "veltrane-flash: " + line on standard error (the program's name as set).
void err(const std::string& line);
// The name err() puts before its lines ("veltrane-flash" unless set).
void setProgramName(const char* name);
// The last line err() wrote, without the program's name (for a window that
// shows it too).
std::string lastError();
// Why a line could not be written to standard output ("" while every line
// was written).
std::string stdoutFailure();

}  // namespace vt::cli
