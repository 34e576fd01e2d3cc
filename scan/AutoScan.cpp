#include "scan/AutoScan.h"

#include "scan/PortProbe.h"

namespace vt::scan {

int firstAnswering(link::SerialLink& link, const std::function<void(int)>& beforeProbe) {
  for (int n = kFirstPort; n <= kLastPort; ++n) {
    if (beforeProbe) beforeProbe(n);
    // A port that is absent or held elsewhere is skipped; a probe that
    // fails counts as no device.
    if (probePort(link, n).answered) return n;
  }
  // Ports count from 1, so 0 is free to mean that none answered.
  return 0;
}

bool AutoScan(link::SerialLink& link, ScanView& view, std::int16_t& CommPort_Value, bool ImageLoaded) {
  const int found = firstAnswering(link, [&](int) { view.setStatusText("Sacn ComPort..."); });
  if (found) view.selectComPort(found - 1);

  if (!found) {
    view.messageBox("No Device Detected!!", "Auto Scan Device ...", ScanView::Icon::Error);
    view.setStatusText("No Device Detected");
    return false;
  }
  const std::string n = std::to_string(found);
  view.setStatusText("CommPort " + n);
  CommPort_Value = static_cast<std::int16_t>(found);
  view.messageBox("Device Detected on COM" + n, "Auto Scan Device ...", ScanView::Icon::Information);
  view.setStatusText("CommPort " + std::to_string(CommPort_Value));
  if (ImageLoaded) view.showDownloadCode();
  return true;
}

void ComPortError(ScanView& view) {
  view.messageBox("Invalid COMPort! Aborting...", "COMPort Error", ScanView::Icon::None);
}

}  // namespace vt::scan
