// What a file name names: the kinds of file, one file under several names,
// and the names Windows keeps for its devices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

using vt::util::isWindowsDeviceNameText;

// The text check is tested on every platform, whereas the test further down expects
// isWindowsDeviceName to answer false off Windows.
TEST(WindowsDeviceNames, PortsConsolesAndTheDeviceNamespace) {
  struct Row {
    const char* name;
    bool device;
  };
  // Near pairs mark the edges. "COM4.txt" is a device but "COM12.bin" is not, although "COM12"
  // alone is. Only the last part of a path counts, so a folder named "COM4dir" does no harm, and
  // the "\\?\" prefix alone does not make a device.
  const std::vector<Row> rows = {
      {"COM4", true},         {"com4", true},           {"\\\\.\\COM4", true},   {"\\\\.\\COM12", true},
      {"COM12", true},        {"COM3:", true},          {"COM12:", true},        {"C:\\work\\COM4", true},
      {"COM4.txt", true},     {"CON", true},            {"con.log", true},       {"CONOUT$", true},
      {"NUL", true},          {"nul.txt", true},        {"dir\\AUX", true},      {"LPT1", true},
      {"\\\\?\\GLOBALROOT\\Device\\Serial0", true},
      {"COM12.bin", false},   {"COM0", false},          {"COMX", false},         {"COM", false},
      {"trace.txt", false},   {"C:\\work\\trace.txt", false}, {"\\\\?\\C:\\work\\trace.txt", false},
      {"\\\\?\\UNC\\host\\share\\t.txt", false},        {"console.txt", false},  {"nullish", false},
      {"image.bin", false},   {"Z:\\tmp\\COM4dir\\trace.txt", false},
  };
  for (const Row& row : rows) EXPECT_EQ(isWindowsDeviceNameText(row.name), row.device) << row.name;
}

#ifndef _WIN32
TEST(FileNames, KindsAndOneFileUnderSeveralNames) {
  // mkdtemp writes the unique name over the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/test_util_files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/a.bin";
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0644));
  // The target is relative and resolves from the link's own folder, not from the working
  // directory.
  ASSERT_EQ(::symlink("a.bin", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), (dir + "/hard").c_str()), 0);
  // Nothing opens the other end, so a check that did a blocking open to read would hang here.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  using K = vt::util::PathKind;
  EXPECT_EQ(vt::util::pathKind(file), K::Regular);
  EXPECT_EQ(vt::util::pathKind(dir + "/link"), K::Regular);
  EXPECT_EQ(vt::util::pathKind(dir + "/missing"), K::Missing);
  std::string what;
  EXPECT_EQ(vt::util::pathKind(dir + "/fifo", &what), K::NotRegular);
  EXPECT_EQ(what, "a FIFO");
  EXPECT_EQ(vt::util::pathKind(dir, &what), K::NotRegular);
  EXPECT_EQ(what, "a folder");
  EXPECT_EQ(vt::util::pathKind("/dev/null", &what), K::NotRegular);
  EXPECT_EQ(what, "a device");
  // substr(5) drops "/tmp/", so this path climbs to /tmp and comes back down into the same folder.
  for (const std::string& other : {dir + "/link", dir + "/hard", dir + "/./a.bin", dir + "/../" + dir.substr(5) + "/a.bin"})
    EXPECT_TRUE(vt::util::sameFile(file, other)) << other;
  EXPECT_FALSE(vt::util::sameFile(file, dir + "/fifo"));
  EXPECT_FALSE(vt::util::sameFile(file, dir + "/missing"));
  // Equal text is not enough: a missing file is not the same file even as itself.
  EXPECT_FALSE(vt::util::sameFile(dir + "/missing", dir + "/missing"));
  EXPECT_FALSE(vt::util::isWindowsDeviceName("COM4")) << "only on Windows";
  // rmdir removes only an empty folder, so the names in it go first.
  for (const char* n : {"/link", "/hard", "/fifo", "/a.bin"}) ::unlink((dir + n).c_str());
  ::rmdir(dir.c_str());
}
#endif

}  // namespace
