#pragma once
// Auto Scan: finds the first of COM1 to COM15 on which a boot loader answers
// the probe, leaves that port open and makes it the port in use.

#include <cstdint>
#include <functional>
#include <string>

#include "link/SerialLink.h"

namespace vt::scan {

inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 15;

// What the scan shows. Message boxes are modal with one OK button.
class ScanView {
 public:
  enum class Icon { None, Information, Error };
  virtual ~ScanView() = default;
  virtual void setStatusText(const std::string& text) = 0;
  virtual void messageBox(const std::string& text, const std::string& title, Icon icon) = 0;
  // Selects item i (0-based: "COM" + (i + 1)) of the port list.
  virtual void selectComPort(int index) = 0;
  virtual void showDownloadCode() = 0;
};

// The walk of the scan: COM1 to COM15 in turn, each opened for the protocol
// and probed (probePort), until one answers; that port stays open. Returns
// its number, 0 when none answered. `beforeProbe(n)` runs before each port.
int firstAnswering(link::SerialLink& link, const std::function<void(int)>& beforeProbe);

// Runs the scan. Every step on the port runs with its failure suppressed
// (a port that is absent or held elsewhere is skipped); a probe that fails
// counts as no device. On a find, CommPort_Value becomes the port number and
// the result is true; otherwise CommPort_Value is left as it was.
bool AutoScan(link::SerialLink& link, ScanView& view, std::int16_t& CommPort_Value, bool ImageLoaded);

// --- Kept: the invalid-port box -------------------------------------------
// Kept on purpose although nothing calls it: the window's ComPortError
// (app/Form1.h, with the other kept operations of the window) shows it.
// "Invalid COMPort! Aborting...", titled "COMPort Error", no icon.
void ComPortError(ScanView& view);

}  // namespace vt::scan
