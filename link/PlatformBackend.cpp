#include "link/PlatformBackend.h"

#include "link/qt/QtBackend.h"

namespace vt::link {

// The Qt backend; its serial control is QSerialPort, or the Win32 control of
// link/win in the Windows build (link/qt/QtBackend.h picks it).
std::unique_ptr<Backend> makePlatformBackend() { return std::make_unique<qt::QtBackend>(); }

}  // namespace vt::link
