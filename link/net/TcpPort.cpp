/*
 * Makes a TCP connection to a device server behave as a port, with a lock file per HOST:PORT
 * against use by two processes. open() takes the lock, then connects and blocks until that
 * succeeds or fails. From then on the socket's signals lead to reportArrived and lose, which act
 * only while open_ is true. A lost connection leaves its reason in lost_, and later steps throw it
 * until the port is closed or opened again.
 */
#include "link/net/TcpPort.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>

#include "link/PortNames.h"

namespace vt::link::net {

std::string ServerLock::pathOf(const std::string& hostPort) {
  std::string safe;
  for (const char c : hostPort) {
    const auto u = static_cast<unsigned char>(c);
    // Colons and brackets do not suit file names on every platform: "[::1]:4001" becomes
    // "___1__4001".
    safe += (std::isalnum(u) || c == '.' || c == '-') ? c : '_';
  }
  return QDir(QDir::tempPath()).filePath(QString::fromStdString("veltrane-net-" + safe + ".lock")).toStdString();
}

DeviceLock::Take ServerLock::take(const std::string& hostPort, std::string& holder) {
  // A lock this object still holds goes first, so taking the same address again does not collide
  // with itself.
  release();
  auto file = std::make_unique<QLockFile>(QString::fromStdString(pathOf(hostPort)));
  // No age makes a lock stale: only a holder that is gone gives it up.
  file->setStaleLockTime(0);
  if (file->tryLock(0)) {
    file_ = std::move(file);
    return Take::Taken;
  }
  // The lock file could not be made at all, which is not the same as being held: TcpPort::open
  // refuses only Busy and goes on here.
  if (file->error() != QLockFile::LockFailedError) return Take::NoLock;
  qint64 pid = 0;
  QString host, app;
  holder = "another process";
  if (file->getLockInfo(&pid, &host, &app) && pid > 0) {
    holder = "process " + std::to_string(pid);
    if (!app.isEmpty()) holder += " (" + app.toStdString() + ")";
  }
  return Take::Busy;
}

void ServerLock::release() { file_.reset(); }

// ---------------------------------------------------------------------------

TcpPort::TcpPort(QObject* parent) : QObject(parent) {
  connect(&socket_, &QTcpSocket::readyRead, this, [this] { reportArrived(); });
  connect(&socket_, &QTcpSocket::disconnected, this, [this] { lose("the device server closed the connection"); });
  connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    // A wait of the socket's own that ends without bytes is no failure.
    if (e == QAbstractSocket::SocketTimeoutError) return;
    lose(e == QAbstractSocket::RemoteHostClosedError ? std::string("the device server closed the connection")
                                                     : socket_.errorString().toStdString());
  });
}

TcpPort::~TcpPort() {
  // Cleared before abort(), which can emit disconnected: lose() then returns at once and no
  // handler is called.
  open_ = false;
  socket_.abort();
}

std::string TcpPort::open(const std::string& name, const LineSettings&) {
  if (open_) throw LinkError("Port already open");
  name_ = name;
  lost_.clear();
  reported_ = 0;
  std::string why;
  const auto address = parseSocketName(name, why);
  if (!address) throw LinkError(why);
  const std::string& hp = address->hostPort;
  std::string holder;
  if (lock_.take(hp, holder) == DeviceLock::Take::Busy) throw LinkError(name + " is in use by " + holder, name);

  socket_.abort();
  socket_.connectToHost(QString::fromStdString(address->host), static_cast<quint16>(address->port));
  // open_ is still false here, so an error signal during the wait is ignored by lose(), and the
  // failure reaches the caller once, as the exception below.
  if (!socket_.waitForConnected(kConnectMs)) {
    // Error and text are taken before abort(), so that resetting the socket cannot change them.
    const QAbstractSocket::SocketError e = socket_.error();
    const std::string text = socket_.errorString().toStdString();
    socket_.abort();
    lock_.release();
    if (e == QAbstractSocket::ConnectionRefusedError)
      throw LinkError("the device server at " + hp + " refused the connection");
    if (e == QAbstractSocket::HostNotFoundError) throw LinkError(name + ": no such host (" + text + ")");
    if (e == QAbstractSocket::SocketTimeoutError || e == QAbstractSocket::UnknownSocketError)
      throw LinkError("no device server answered at " + hp + " within " + std::to_string(kConnectMs / 1000) + " s");
    throw LinkError(name + ": " + text);
  }
  // Sends small frames at once instead of gathering them into larger packets.
  socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  open_ = true;
  // Bytes that came before open_ was set were passed over by reportArrived, so they are reported
  // now.
  reportArrived();
  return name;
}

void TcpPort::close() {
  open_ = false;
  socket_.abort();
  lock_.release();
  reported_ = 0;
  lost_.clear();
}

void TcpPort::lose(const std::string& why) {
  if (!open_) return;
  // Must come before open_ is cleared and the socket aborted: the last bytes can be reported only
  // while the port is open and the buffer still holds them.
  reportArrived();
  open_ = false;
  lost_ = name_ + ": the port was lost: " + why;
  socket_.abort();
  lock_.release();
  if (onLost) onLost(lost_);
}

void TcpPort::requireOpen(const char* what) const {
  if (!open_ && !lost_.empty()) throw LinkError(lost_);
  if (!open_) throw LinkError(std::string(what) + ": port is not open");
}

void TcpPort::takeIn(const char* what) {
  requireOpen(what);
  // The socket's buffer is filled only when events run; take in what the
  // system holds now.
  socket_.waitForReadyRead(0);
  // The wait can run the signal handlers and so lose the connection; this second check turns that
  // into a LinkError.
  requireOpen(what);
  reportArrived();
}

Bytes TcpPort::read(std::size_t max) {
  takeIn("Input");
  const qint64 have = socket_.bytesAvailable();
  // Compared as size_t, because a max of the largest size_t would turn negative as a qint64.
  const QByteArray data = socket_.read(max < static_cast<std::size_t>(have) ? static_cast<qint64>(max) : have);
  // reported_ counts the bytes at the front of the buffer that onArrived has had: reading 4 of 10
  // leaves 6.
  reported_ = reported_ > data.size() ? reported_ - data.size() : 0;
  return Bytes(data.begin(), data.end());
}

std::size_t TcpPort::discardInput() {
  takeIn("Input");
  const QByteArray data = socket_.readAll();
  reported_ = 0;
  return static_cast<std::size_t>(data.size());
}

void TcpPort::write(ByteView bytes) {
  requireOpen("Output");
  const qint64 n = socket_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  if (n != static_cast<qint64>(bytes.size())) lose("the write failed (" + socket_.errorString().toStdString() + ")");
  else socket_.flush();
  // A failed write or flush has gone through lose() by now, so this throws the reason it stored.
  requireOpen("Output");
}

std::size_t TcpPort::bytesWaiting() {
  requireOpen("InBufferCount");
  // Counts only what the socket has buffered, so a caller that polls must let events run in
  // between.
  return static_cast<std::size_t>(socket_.bytesAvailable());
}

void TcpPort::reportArrived() {
  if (!open_) return;
  const qint64 have = socket_.bytesAvailable();
  if (have <= reported_) return;
  // Peeked, so the bytes stay for read().
  const QByteArray all = socket_.peek(have);
  const qint64 from = reported_;
  // Updated before the handler runs, so that a handler that reads finds the right count and no
  // byte is reported twice. With 3 reported and 8 waiting, it gets the last 5.
  reported_ = all.size();
  if (all.size() > from && onArrived)
    onArrived(ByteView(reinterpret_cast<const std::uint8_t*>(all.constData()) + from,
                       static_cast<std::size_t>(all.size() - from)));
}

}  // namespace vt::link::net
