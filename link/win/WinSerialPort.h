#pragma once
// A serial port on Windows: the port \\.\COMn (or a device path) opened
// for overlapped I/O, its completions delivered on the Qt event loop through
// QWinEventNotifier, so that a wait wakes when bytes arrive and sleeps
// otherwise. Arriving bytes are seen by a one-byte read that stays pending
// until the first of them comes; the rest is then read at once. (A wait for
// the receive event would do the same on Windows, but Wine polls the line
// every millisecond for it.) The same rules as every port of the link: every
// step on a closed port fails, and the first hard error of an open port
// closes it, after which every step says why.

#include <QObject>
#include <QByteArray>
#include <string>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/Port.h"

class QWinEventNotifier;

namespace vt::link::win {

// The system's text for a Win32 error code, without the trailing full stop
// and line end, followed by the code: "Access is denied (error 5)".
std::string systemMessage(DWORD code);

// The link's words for a failed open of `name` ("COM3") with error `code`:
// "COM3: no such port", "COM3 is in use by another program (...)", ...
std::string openErrorText(const std::string& name, DWORD code);

class WinSerialPort : public QObject, public Port {
  Q_OBJECT
 public:
  explicit WinSerialPort(QObject* parent = nullptr);
  ~WinSerialPort() override;

  // COMn or a device path.
  std::string open(const std::string& name, const LineSettings& line) override;
  void close() override;
  bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  void write(ByteView bytes) override;
  std::size_t bytesWaiting() override;
  Bytes read(std::size_t max) override;
  std::size_t discardInput() override;

  // The path the port opened last ("\\.\COM3").
  QString openedPath() const { return openedPath_; }

  // The sizes asked of the driver for its receive and transmit buffers.
  static constexpr DWORD kInputBuffer = 16384;
  static constexpr DWORD kOutputBuffer = 4096;
  // The arrival read has no time-out: it ends when a byte arrives, when it
  // is cancelled (closing the port) or when the port fails. A read of the
  // bytes the driver counted ends, by the driver's own total time-out, after
  // at most kHeldReadWaitMs: the bytes were there, and only another program
  // on the same port (Wine lets two programs open one) can have taken them
  // since. Should a driver keep such a read past kHeldReadWaitMs +
  // kHeldReadSlackMs, it is cancelled; one that does not end even then
  // loses the port.
  static constexpr DWORD kHeldReadWaitMs = 20;
  static constexpr DWORD kHeldReadSlackMs = 1000;

 private:
  void requireOpen(const char* what) const;
  // Takes the byte of a finished arrival read, then whatever else the
  // driver holds, into the receive buffer, and starts the next arrival read
  // (never blocks). While the arrival read is pending the driver holds
  // nothing: it would have finished the read. A call made while bytes are
  // being taken in (from the arrival handler, which may ask for the bytes
  // waiting) does nothing more: the buffer already holds every byte handed
  // on, and a read started there would run beside the pending one and take
  // the line's bytes out of order.
  void pull();
  // Starts the one-byte read that ends when a byte arrives; false once the
  // port is lost.
  bool armArrivalRead();
  // True when the arrival read has ended (its byte, if any, taken); false
  // while it is pending or once the port is lost.
  bool takeArrivalRead();
  // Reads the bytes the driver says it holds (no arrival read may be pending).
  void readHeld();
  // The time-outs of the next read: none for the arrival read, the short
  // total time-out for a read of held bytes. Set only when they change (no
  // read is pending then); false once the port is lost.
  enum class ReadKind { None, Arrival, Held };
  bool prepareRead(ReadKind kind);
  // Whether a read that ended with `code` only found its bytes gone: Wine
  // ends a read whose bytes another handle took first as a broken pipe, and
  // a read of held bytes can end by its time-out. True when the port itself
  // still answers (a vanished device does not).
  bool bytesTakenElsewhere(DWORD code);
  void startWrite();
  void onArrival();
  void onWriteDone();
  // The first hard error: the port is closed and `lost_` says why.
  void lose(DWORD code);
  void closePort();
  // Reports bytes just taken from the driver as arrived.
  void arrived(const char* bytes, std::size_t n);

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED arrivalOv_{};
  OVERLAPPED readOv_{};
  OVERLAPPED writeOv_{};
  char arrivalByte_ = 0;
  bool arrivalPending_ = false;
  bool pulling_ = false;  // pull() is taking bytes in
  ReadKind readKind_ = ReadKind::None;  // whose time-outs the driver has now
  // The bytes of a read of held bytes land here first: a buffer that stays
  // where it is while the read may still be pending.
  QByteArray heldBuffer_;
  bool writing_ = false;
  QWinEventNotifier* arrivalNotifier_ = nullptr;
  QWinEventNotifier* writeNotifier_ = nullptr;

  QByteArray received_;  // bytes read from the driver, not yet taken by read()
  QByteArray inFlight_;  // the bytes of the write in flight
  QByteArray queued_;    // bytes written while another write was in flight

  std::string name_;
  QString openedPath_;
  std::string lost_;  // why the port was lost, until it is opened or closed again
};

}  // namespace vt::link::win
