#include "link/win/WinSerialPort.h"

#include <QWinEventNotifier>

#include "link/Notice.h"
#include "link/PortNames.h"
#include "link/win/WinPorts.h"

namespace vt::link::win {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  QString text = n && buf ? QString::fromWCharArray(buf, static_cast<qsizetype>(n)).trimmed() : QString();
  if (buf) LocalFree(buf);
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  if (text.isEmpty()) text = QStringLiteral("system error");
  return text.toStdString() + " (error " + std::to_string(code) + ")";
}

std::string openErrorText(const std::string& name, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return name + ": no such port";
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return name + " is in use by another program";
    case ERROR_ACCESS_DENIED:
      // A serial driver refuses a second open this way; a port that this
      // user may not open at all is rare on Windows.
      return name + " is in use by another program (access denied)";
    default:
      return name + ": " + systemMessage(code);
  }
}

WinSerialPort::WinSerialPort(QObject* parent)
    : QObject(parent), arrivalNotifier_(new QWinEventNotifier(this)), writeNotifier_(new QWinEventNotifier(this)) {
  // One pair of notifiers for the control's life, pointed at the events of
  // each open: none is ever deleted while its wait may be running.
  connect(arrivalNotifier_, &QWinEventNotifier::activated, this, &WinSerialPort::onArrival);
  connect(writeNotifier_, &QWinEventNotifier::activated, this, &WinSerialPort::onWriteDone);
}

WinSerialPort::~WinSerialPort() { closePort(); }

void WinSerialPort::close() {
  closePort();
  lost_.clear();
}

std::string WinSerialPort::open(const std::string& name, const LineSettings& ls) {
  if (isOpen()) throw LinkError("Port already open");
  name_ = name;
  lost_.clear();
  const int com = comNumber(name);
  // \\.\ reaches every COM number (COM10 and above have no plain name).
  openedPath_ = com ? QStringLiteral("\\\\.\\COM%1").arg(com) : QString::fromStdString(name);

  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(openedPath_.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw LinkError(openErrorText(name, GetLastError()));

  auto fail = [&](DWORD code) {
    CloseHandle(h);
    throw LinkError(name + ": " + systemMessage(code));
  };
  SetupComm(h, kInputBuffer, kOutputBuffer);  // a request; a driver may keep its own sizes

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    const DWORD code = GetLastError();
    // No serial port behind the name (under Wine: a COM name whose device
    // is gone, such as the link of a simulator that ended).
    if (code == ERROR_INVALID_FUNCTION) {
      CloseHandle(h);
      throw LinkError(name + ": no such port");
    }
    fail(code);
  }
  dcb.BaudRate = static_cast<DWORD>(ls.baud);
  dcb.ByteSize = static_cast<BYTE>(ls.dataBits);
  dcb.Parity = ls.parity == 'e'   ? EVENPARITY
               : ls.parity == 'o' ? ODDPARITY
               : ls.parity == 'm' ? MARKPARITY
               : ls.parity == 's' ? SPACEPARITY
                                  : NOPARITY;
  dcb.StopBits = ls.stopBits == 2 ? TWOSTOPBITS : ls.stopBits == 1.5 ? ONE5STOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.Parity != NOPARITY;
  // No flow control; DTR and RTS on, as an open port has them on Linux.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb)) fail(GetLastError());

  // The read time-outs are set before each read (prepareRead); writes have
  // none.
  COMMTIMEOUTS t{};
  if (!SetCommTimeouts(h, &t)) fail(GetLastError());

  arrivalOv_ = {};
  readOv_ = {};
  writeOv_ = {};
  arrivalOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  readOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  writeOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!arrivalOv_.hEvent || !readOv_.hEvent || !writeOv_.hEvent) {
    const DWORD code = GetLastError();
    for (HANDLE e : {arrivalOv_.hEvent, readOv_.hEvent, writeOv_.hEvent})
      if (e) CloseHandle(e);
    arrivalOv_.hEvent = readOv_.hEvent = writeOv_.hEvent = nullptr;
    fail(code);
  }
  handle_ = h;
  received_.clear();
  queued_.clear();
  inFlight_.clear();
  lost_.clear();
  writing_ = false;
  arrivalPending_ = false;
  readKind_ = ReadKind::None;
  arrivalNotifier_->setHandle(arrivalOv_.hEvent);
  arrivalNotifier_->setEnabled(true);
  writeNotifier_->setHandle(writeOv_.hEvent);

  const QString kernelDevice = com ? deviceOf(com) : QString();
  const std::string device = (kernelDevice.isEmpty() ? openedPath_ : kernelDevice).toStdString();
  pull();
  if (!isOpen()) throw LinkError(lost_);

  if (com) {
    if (const auto timer = ftdiLatencyTimer(com)) {
      const QString hint = latencyHint(com, *timer);
      if (!hint.isEmpty()) notice(name, hint.toStdString());
    }
  }
  return device;
}

void WinSerialPort::closePort() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  arrivalNotifier_->setEnabled(false);
  writeNotifier_->setEnabled(false);
  // Bytes being written leave first (a frame is short), then what is
  // still pending is cancelled and waited for, so that no completion
  // refers to the OVERLAPPED blocks after they are gone. The waits are
  // bounded, so that a driver that never completes cannot hang the close.
  if (writing_) WaitForSingleObject(writeOv_.hEvent, 500);
  PurgeComm(handle_, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
  // Every read and write of the handle, whichever thread started it.
  CancelIoEx(handle_, nullptr);
  if (arrivalPending_) WaitForSingleObject(arrivalOv_.hEvent, 1000);
  if (writing_) WaitForSingleObject(writeOv_.hEvent, 1000);
  arrivalPending_ = writing_ = false;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  for (OVERLAPPED* ov : {&arrivalOv_, &readOv_, &writeOv_}) {
    if (ov->hEvent) CloseHandle(ov->hEvent);
    ov->hEvent = nullptr;
  }
  received_.clear();
  queued_.clear();
  inFlight_.clear();
}

void WinSerialPort::lose(DWORD code) {
  if (!isOpen()) return;
  // The system's text for the failed call says nothing to an operator; the
  // trace keeps it.
  lost_ = name_ + ": the port was lost: the device went away or its driver failed";
  const std::string traced = lost_ + " (" + systemMessage(code) + ")";
  closePort();
  if (onLost) onLost(traced);
}

void WinSerialPort::requireOpen(const char* what) const {
  if (!isOpen() && !lost_.empty()) throw LinkError(lost_);
  if (!isOpen()) throw LinkError(std::string(what) + ": port is not open");
}

bool WinSerialPort::prepareRead(ReadKind kind) {
  if (!isOpen()) return false;
  if (kind == readKind_) return true;
  COMMTIMEOUTS t{};
  // Arrival: all zero, no time-out at all. Held bytes: a total time-out
  // only, so that the read ends when the bytes asked for are in or the time
  // is up (with the Windows MAXDWORD forms, Wine waits for the line).
  if (kind == ReadKind::Held) t.ReadTotalTimeoutConstant = kHeldReadWaitMs;
  if (!SetCommTimeouts(handle_, &t)) {
    lose(GetLastError());
    return false;
  }
  readKind_ = kind;
  return true;
}

bool WinSerialPort::bytesTakenElsewhere(DWORD code) {
  if (code != ERROR_BROKEN_PIPE && code != ERROR_TIMEOUT && code != ERROR_SEM_TIMEOUT) return false;
  DWORD errors = 0;
  COMSTAT stat{};
  return ClearCommError(handle_, &errors, &stat) != 0;
}

bool WinSerialPort::armArrivalRead() {
  if (!isOpen() || arrivalPending_) return isOpen();
  if (!prepareRead(ReadKind::Arrival)) return false;
  ResetEvent(arrivalOv_.hEvent);
  // Done at once (a byte was waiting) or later: the event is set either
  // way, and the byte is taken where the read's end is seen.
  if (!ReadFile(handle_, &arrivalByte_, 1, nullptr, &arrivalOv_)) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) {
      lose(code);
      return false;
    }
  }
  arrivalPending_ = true;
  return true;
}

bool WinSerialPort::takeArrivalRead() {
  if (!isOpen() || !arrivalPending_) return isOpen();
  DWORD got = 0;
  if (!GetOverlappedResult(handle_, &arrivalOv_, &got, FALSE)) {
    const DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return false;
    arrivalPending_ = false;
    // Its byte went to another program on the port: the read ended empty.
    if (bytesTakenElsewhere(code)) return true;
    lose(code);
    return false;
  }
  arrivalPending_ = false;
  if (got == 1) {
    received_.append(arrivalByte_);
    arrived(&arrivalByte_, 1);
  }
  return true;
}

void WinSerialPort::onArrival() { pull(); }

void WinSerialPort::arrived(const char* bytes, std::size_t n) {
  if (n && onArrived) onArrived(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), n));
}

void WinSerialPort::pull() {
  // Never two reads at once: the byte of the arrival read comes first, the
  // held bytes after it, and a new arrival read only once both are in.
  if (pulling_) return;
  pulling_ = true;
  const struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{pulling_};
  if (!takeArrivalRead()) return;
  readHeld();
  armArrivalRead();
}

void WinSerialPort::readHeld() {
  // Reads only what the driver says it holds, so a read never waits for the
  // line: under Wine a second program on the port can take the bytes
  // counted, and the read then ends by its short time-out (or as a broken
  // pipe) with what it had. Waits end by the link's own rules, never inside
  // a read.
  for (;;) {
    if (!isOpen()) return;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle_, &errors, &stat)) {
      lose(GetLastError());
      return;
    }
    if (stat.cbInQue == 0) return;
    if (!prepareRead(ReadKind::Held)) return;
    heldBuffer_.resize(static_cast<qsizetype>(stat.cbInQue));
    DWORD got = 0;
    DWORD code = 0;
    ResetEvent(readOv_.hEvent);
    if (!ReadFile(handle_, heldBuffer_.data(), stat.cbInQue, &got, &readOv_)) {
      code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        if (WaitForSingleObject(readOv_.hEvent, kHeldReadWaitMs + kHeldReadSlackMs) != WAIT_OBJECT_0) {
          // The driver kept it past its time-out: cancelled, and what it had
          // is in `got`.
          CancelIoEx(handle_, &readOv_);
          if (WaitForSingleObject(readOv_.hEvent, kHeldReadSlackMs) != WAIT_OBJECT_0) {
            lose(ERROR_TIMEOUT);
            return;
          }
        }
        code = GetOverlappedResult(handle_, &readOv_, &got, FALSE) ? 0 : GetLastError();
        if (code == ERROR_OPERATION_ABORTED) code = 0;
      }
    } else {
      GetOverlappedResult(handle_, &readOv_, &got, FALSE);
    }
    if (code && !bytesTakenElsewhere(code)) {
      lose(code);
      return;
    }
    if (got == 0) return;
    received_.append(heldBuffer_.constData(), static_cast<qsizetype>(got));
    arrived(heldBuffer_.constData(), got);
  }
}

Bytes WinSerialPort::read(std::size_t max) {
  requireOpen("Input");
  // Take in what the driver holds now, so that a read right after opening
  // (the probe's discard) sees the bytes that were waiting.
  pull();
  if (!isOpen()) throw LinkError(lost_);
  const qsizetype n = max < static_cast<std::size_t>(received_.size()) ? static_cast<qsizetype>(max) : received_.size();
  Bytes data(received_.begin(), received_.begin() + n);
  received_.remove(0, n);
  return data;
}

std::size_t WinSerialPort::discardInput() {
  requireOpen("Input");
  pull();
  if (!isOpen()) throw LinkError(lost_);
  const auto n = static_cast<std::size_t>(received_.size());
  received_.clear();
  return n;
}

void WinSerialPort::write(ByteView bytes) {
  requireOpen("Output");
  queued_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  if (!writing_) startWrite();
  if (!isOpen()) throw LinkError(lost_);
}

void WinSerialPort::startWrite() {
  if (queued_.isEmpty() || !isOpen()) return;
  inFlight_ = std::exchange(queued_, QByteArray());
  ResetEvent(writeOv_.hEvent);
  writing_ = true;
  writeNotifier_->setEnabled(true);
  if (!WriteFile(handle_, inFlight_.constData(), static_cast<DWORD>(inFlight_.size()), nullptr, &writeOv_)) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) {
      writing_ = false;
      lose(code);
    }
  }
  // Done at once or later: the notifier reports the completion.
}

void WinSerialPort::onWriteDone() {
  if (!isOpen() || !writing_) return;
  DWORD n = 0;
  if (!GetOverlappedResult(handle_, &writeOv_, &n, FALSE)) {
    const DWORD code = GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return;
    writing_ = false;
    lose(code);
    return;
  }
  writing_ = false;
  writeNotifier_->setEnabled(false);
  if (n != static_cast<DWORD>(inFlight_.size())) {
    lose(ERROR_WRITE_FAULT);
    return;
  }
  inFlight_.clear();
  startWrite();
}

std::size_t WinSerialPort::bytesWaiting() {
  requireOpen("InBufferCount");
  // What the driver holds counts at once, before its receive event has
  // come through the loop.
  pull();
  if (!isOpen()) throw LinkError(lost_);
  return static_cast<std::size_t>(received_.size());
}

}  // namespace vt::link::win
