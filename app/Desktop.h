#pragma once
// The application object of a window program, made only where there is a
// display to show the window on. Without one Qt ends the program with an
// abort and a page about platform plugins; a window program calls this
// instead of constructing QApplication itself, and ends with exit code 2
// when it returns nullptr.

#include <QApplication>

#include <memory>
#include <string>

namespace vt::app {

// The line said when there is no display: "no display: PROGRAM needs a
// desktop; IN_TERMINAL does the same job in a terminal".
std::string noDisplayLine(const char* program, const char* inTerminal);

// QApplication(argc, argv), or nullptr after noDisplayLine() on standard
// error when no display can be opened: neither DISPLAY nor WAYLAND_DISPLAY
// is set (and no platform is chosen with QT_QPA_PLATFORM or -platform), or
// the platform plugin cannot connect to the display named. Qt's own
// messages about the failed connection are not shown then.
//   veltrane:          desktopApplication(argc, argv, "veltrane", "veltrane-flash")
//   veltrane-station:  desktopApplication(argc, argv, "veltrane-station", "veltrane-flash station")
std::unique_ptr<QApplication> desktopApplication(int& argc, char** argv, const char* program,
                                                 const char* inTerminal);

}  // namespace vt::app
