/*
 * Builds the QApplication under a temporary message handler, so that a missing display ends in one
 * plain line. On Unix other than macOS the environment is checked first, and nothing is built when
 * it names neither a display nor a platform. During construction the handler holds back platform
 * messages; they are replayed when another message comes or construction finishes, and dropped
 * when the platform plugin fails fatally.
 */
#include "app/Desktop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vt::app {

namespace {

// What the handler needs while QApplication is being made: the line to say,
// the handler to pass on to, and the platform's remarks held back until it
// is clear whether the window comes up.
struct Held {
  QtMsgType type;
  std::string category;
  const char* file;
  int line;
  const char* function;
  QString text;
};
struct Starting {
  std::string noDisplay;
  QtMessageHandler previous = nullptr;
  std::vector<Held> held;
};
// A Qt message handler is a bare function without a user argument, so it reaches its state through
// this pointer.
Starting* starting = nullptr;

void pass(const Held& h) {
  const QMessageLogContext context(h.file, h.line, h.function, h.category.c_str());
  starting->previous(h.type, context, h.text);
}

void whileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const char* category = context.category ? context.category : "";
  if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
    // No platform could be initialized: there is no display to be had.
    std::fputs(starting->noDisplay.c_str(), stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams.
    std::fflush(stderr);
    std::_Exit(2);
  }
  // Comparing six characters makes this a prefix match: qt.qpa.plugin is held too.
  if (type != QtFatalMsg && std::strncmp(category, "qt.qpa", 6) == 0) {
    starting->held.push_back(Held{type, category, context.file, context.line, context.function, text});
    return;
  }
  // Held remarks go out first, which keeps the messages in their original order.
  for (const Held& h : starting->held) pass(h);
  starting->held.clear();
  starting->previous(type, context, text);
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
bool platformChosen(int argc, char** argv) {
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)) return true;
  return false;
}
#endif

}  // namespace

std::string noDisplayLine(const char* program, const char* inTerminal) {
  return std::string("no display: ") + program + " needs a desktop; " + inTerminal +
         " does the same job in a terminal\n";
}

std::unique_ptr<QApplication> desktopApplication(int& argc, char** argv, const char* program,
                                                 const char* inTerminal) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  if (!platformChosen(argc, argv) && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fputs(noDisplayLine(program, inTerminal).c_str(), stderr);
    return nullptr;
  }
#endif
  Starting state;
  state.noDisplay = noDisplayLine(program, inTerminal);
  starting = &state;
  state.previous = qInstallMessageHandler(whileStarting);
  auto app = std::make_unique<QApplication>(argc, argv);
  // The handler must be gone before state leaves scope. The pointer is cleared only after the
  // replay, because pass() reads it.
  qInstallMessageHandler(state.previous);
  for (const Held& h : state.held) pass(h);
  starting = nullptr;
  return app;
}

}  // namespace vt::app
