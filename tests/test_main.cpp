// Test main: a QApplication for the tests that need widgets or the Qt event
// loop, on the offscreen platform unless a display is given (on Windows
// unless QT_QPA_PLATFORM says otherwise: CTest sets it).
#include <QApplication>
#include <QDir>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QString configDir;
#ifndef _WIN32
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    // Qt wants a private runtime folder; CI shells have none.
    const std::string dir = "/tmp/runtime-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
  }
  // Settings of a test run (the window's recent images) never touch the
  // user's own: a config folder of this run, gone with it. (On Windows the
  // settings live in the registry of the tests' own Wine prefix.)
  // The same for the configuration file of veltrane-flash, and for the
  // data folder: a program a test starts without --record keeps its records
  // in the default store there, never in the user's own.
  unsetenv("VELTRANE_CONFIG");
  char config[] = "/tmp/veltrane-test-config-XXXXXX";
  if (mkdtemp(config)) {
    setenv("XDG_CONFIG_HOME", config, 1);
    configDir = QString::fromLocal8Bit(config);
    const std::string data = std::string(config) + "/data";
    mkdir(data.c_str(), 0700);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
#endif
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (!configDir.isEmpty()) QDir(configDir).removeRecursively();
  return rc;
}
