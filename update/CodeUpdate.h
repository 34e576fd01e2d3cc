#pragma once
// Download Code: the whole code update as one fixed dialogue with the boot
// loader, on the port the scan left open:
//   handshake (30 ms); configuration items 1, 2, 3, 9, 10, 4 (1500 ms each);
//   the image slice in acknowledged 128-byte blocks (resend at 200 ms, give
//   up at 300 ms); closing items 5 and 7 (30 ms each); the result line.
//
// The image is checked before anything is sent: a file that cannot be
// opened, a slice whose length is not a positive multiple of 128, or a file
// too short for its header and the whole slice sends nothing at all and ends
// as "Uart Update Code Fail", so no block outside the announced range is
// ever written. A closed port, a failed write or read, or a port lost on the
// way ends the update as "Uart Update Code Fail" as well.

#include <cstdint>
#include <string>

#include "image/ImageHeader.h"
#include "link/SerialLink.h"

namespace vt::update {

inline constexpr const char kCodeOk[] = "Uart Update Code OK";
inline constexpr const char kCodeFail[] = "Uart Update Code Fail";
inline constexpr const char kStartAddressFail[] = "Uart Update Code Start Address Fail";
inline constexpr const char kEndAddressFail[] = "Uart Update Code End Address Fail";
inline constexpr const char kCodeRunning[] = "Uart Update Code";

inline constexpr int kHandshakeMs = 30;
inline constexpr int kItemMs = 1500;
inline constexpr int kClosingItemMs = 30;
inline constexpr int kResendMs = 200;
inline constexpr int kGiveUpMs = 300;

// Values of UpdateStep: the item being exchanged, or how the configuration ended.
enum : std::uint8_t {
  kStepStartAddressFailed = 16,
  kStepEndAddressFailed = 17,
  kStepConfigured = 20,
};

// What the update shows. Label1 is the result line.
class UpdateView {
 public:
  virtual ~UpdateView() = default;
  virtual void setResultVisible(bool visible) = 0;
  virtual void setResultRed() = 0;
  virtual void setResultCaption(const std::string& caption) = 0;
  virtual void setProgressValue(int value) = 0;
  virtual void setProgressVisible(bool visible) = 0;
  // Timer1: the result line blinks, one toggle a second, while blocks go out.
  virtual void startBlink() = 0;
  virtual void stopBlink() = 0;
};

enum class Outcome {
  Ok,
  BadImage,          // nothing sent
  NoHandshake,
  ConfigFailed,      // item 1, 2, 3 or 4
  StartAddressFailed,
  EndAddressFailed,
  TransferFailed,    // a block not acknowledged in time
  ClosingFailed,     // item 5 or 7
  LinkFailed,        // the port was closed, failed or lost
};

struct Result {
  Outcome outcome = Outcome::LinkFailed;
  std::string caption;
  std::uint8_t UpdateStep = 0;
  int blocksAcknowledged = 0;
};

// ProgressStep: (end - start) / 12 rounded to the nearest integer, halves to even.
std::int32_t progressStep(std::int32_t startAddress, std::int32_t endAddress);

// Runs the update from end to end. ProgramEnding passes through (the program
// is being closed); every other failure ends in the result line.
Result DownloadCode(link::SerialLink& link, UpdateView& view, const std::string& imagePath);

}  // namespace vt::update
