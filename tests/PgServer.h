/*
 * Gives tests a real database server and a network path to it that can be frozen. PgServer does
 * its whole set-up in the constructor, from finding the programs to creating a role and a
 * database, and returns early with a reason when a checked step fails, so a test asks ready()
 * before it uses the server. The PostgreSQL programs run through tool(), and SQL goes over TCP
 * through the Qt driver. TcpRelay has a thread of its own that moves the bytes, while the test
 * steers it through atomic flags.
 */
#pragma once
// A PostgreSQL server of the test's own: a cluster made by initdb in a
// temporary folder, on a free port of 127.0.0.1, run by pg_ctl as an
// unprivileged user (initdb refuses root; as root the cluster belongs to
// `nobody` and the programs run through setpriv), stopped and removed at the
// end. The cluster the package may have started (port 5432) is never used.
// Also a TCP relay that can stop forwarding without closing, for a network
// that goes silent.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

// A port of 127.0.0.1 that nothing listens on now.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname() reads the choice back. Closing the
  // socket frees the port for the caller; -1 comes back if either call fails.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class PgServer {
 public:
  static constexpr const char* kSuperPassword = "super-secret";
  static constexpr const char* kRole = "station";
  static constexpr const char* kPassword = "station-pw";
  static constexpr const char* kDatabase = "line";

  // Sets up and starts the cluster; unavailable() says why it could not.
  PgServer() {
    bin_ = findBin();
    if (bin_.isEmpty()) {
      why_ = "PostgreSQL is not installed (no /usr/lib/postgresql/<version>/bin/initdb; scripts/deps.sh installs it)";
      return;
    }
    if (!QSqlDatabase::isDriverAvailable("QPSQL")) {
      why_ = "the Qt PostgreSQL driver is missing (libqt6sql6-psql)";
      return;
    }
    if (::getuid() == 0) {
      if (QStandardPaths::findExecutable("setpriv").isEmpty()) {
        why_ = "running as root without setpriv: cannot run initdb as an unprivileged user";
        return;
      }
      // A non-empty asUser_ makes tool() start its programs through setpriv. The temporary folder
      // is open to its owner only, so it must change hands as well before initdb can create the
      // cluster in it.
      asUser_ = {"--reuid=65534", "--regid=65534", "--clear-groups"};
      if (::chown(QFile::encodeName(tmp_.path()).constData(), 65534, 65534) != 0) {
        why_ = "cannot hand the temporary folder to nobody";
        return;
      }
    }
    data_ = tmp_.filePath("data");
    QFile pw(tmp_.filePath("pw"));
    pw.open(QIODevice::WriteOnly);
    pw.write(kSuperPassword);
    // Closed before initdb runs, so that the password is in the file and not still in QFile's
    // buffer.
    pw.close();
    if (::getuid() == 0 && ::chown(QFile::encodeName(pw.fileName()).constData(), 65534, 65534) != 0) {
      why_ = "cannot hand the password file to nobody";
      return;
    }
    QString out;
    if (!tool("initdb", {"-D", data_, "-U", "postgres", "--pwfile", pw.fileName(), "--auth-local=trust",
                         "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale"},
              &out)) {
      why_ = "initdb failed: " + out.toStdString();
      return;
    }
    port_ = freeLoopbackPort();
    // Appending is enough, because PostgreSQL takes the last setting of a name. It has to happen
    // before start(), since the port and the socket folder are read when the server starts. The
    // socket goes into the temporary folder, which the unprivileged user can write.
    QFile conf(data_ + "/postgresql.conf");
    conf.open(QIODevice::Append);
    conf.write(QStringLiteral("\nlisten_addresses = '127.0.0.1'\nport = %1\nunix_socket_directories = '%2'\n"
                              "max_connections = 40\nlog_min_messages = warning\n")
                   .arg(port_)
                   .arg(tmp_.path())
                   .toUtf8());
    conf.close();
    if (!start()) {
      why_ = "the server did not start: " + log();
      return;
    }
    if (!admin({QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(kRole, kPassword),
                QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(kDatabase, kRole)})) {
      why_ = "cannot create the role and the database";
      return;
    }
    // Set only after the last step, so an early return above leaves ready() false and the reason
    // in why_.
    ready_ = true;
  }

  ~PgServer() {
    // The members are destroyed after this body, so the server is down before tmp_ removes the
    // folder that holds its data.
    if (running_) stop();
  }

  bool ready() const { return ready_; }
  const std::string& unavailable() const { return why_; }
  int port() const { return port_; }

  // postgresql://station@127.0.0.1:PORT/line (the password comes from PGPASSWORD).
  std::string url(int port = 0, const std::string& db = kDatabase) const {
    // Port 0 stands for the server's own port. Giving the port of a TcpRelay instead sends the
    // same connection through the relay.
    return "postgresql://" + std::string(kRole) + "@127.0.0.1:" + std::to_string(port ? port : port_) + "/" + db;
  }

  bool start() {
    QString out;
    // With -w, pg_ctl returns only once the server is up or its 60 seconds are over, so a true
    // result means that clients can connect.
    running_ = tool("pg_ctl", {"-D", data_, "-l", tmp_.filePath("log"), "-w", "-t", "60", "start"}, &out);
    return running_;
  }
  bool stop() {
    QString out;
    const bool ok = tool("pg_ctl", {"-D", data_, "-m", "fast", "-w", "-t", "60", "stop"}, &out);
    // A failed stop leaves running_ true, and the destructor then tries once more.
    running_ = !ok;
    return ok;
  }

  std::string log() const {
    const std::string all = wholeLog();
    // Keeps the end, where the latest errors are: of 5000 bytes, those from offset 3000 on.
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }
  // The server's whole log (what it refused, with the statement).
  std::string wholeLog() const {
    QFile f(tmp_.filePath("log"));
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
  }

  // Runs statements as the superuser in `db`; false on the first failure.
  bool admin(const QStringList& statements, const QString& db = "postgres") {
    bool ok = true;
    // Qt keeps connections by name, so the counter, shared with count(), gives each call a name of
    // its own.
    const QString name = QStringLiteral("pg_admin_%1").arg(++adminCount_);
    {
      // The handle and its queries live in this inner block because they must be gone before
      // removeDatabase(), which otherwise warns that the connection is still in use.
      QSqlDatabase c = QSqlDatabase::addDatabase("QPSQL", name);
      c.setHostName("127.0.0.1");
      c.setPort(port_);
      c.setDatabaseName(db);
      c.setUserName("postgres");
      c.setPassword(kSuperPassword);
      // With an empty list the result says only whether the connection could be opened.
      ok = c.open();
      for (const QString& s : statements) {
        if (!ok) break;
        QSqlQuery q(c);
        ok = q.exec(s);
        if (!ok) lastError_ = q.lastError().text().toStdString();
      }
      c.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
  }

  // One number from a query in the line's database, or in `db` (-1 on failure).
  long long count(const QString& sql, const QString& db = kDatabase) {
    // Stays -1 if the connection or the query fails, and also if the query returns no row.
    long long n = -1;
    const QString name = QStringLiteral("pg_count_%1").arg(++adminCount_);
    {
      QSqlDatabase c = QSqlDatabase::addDatabase("QPSQL", name);
      c.setHostName("127.0.0.1");
      c.setPort(port_);
      c.setDatabaseName(db);
      c.setUserName("postgres");
      c.setPassword(kSuperPassword);
      if (c.open()) {
        QSqlQuery q(c);
        if (q.exec(sql) && q.next()) n = q.value(0).toLongLong();
        c.close();
      }
    }
    QSqlDatabase::removeDatabase(name);
    return n;
  }
  const std::string& lastError() const { return lastError_; }

 private:
  static QString findBin() {
    const QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QString best;
    int bestVersion = -1;
    // Compares versions as numbers, since as text "9" would beat "16". A folder whose name is not
    // a number counts as 0 and wins only if no numbered one has initdb.
    for (const QString& v : versions)
      if (QFile::exists("/usr/lib/postgresql/" + v + "/bin/initdb") && v.toInt() > bestVersion) {
        bestVersion = v.toInt();
        best = "/usr/lib/postgresql/" + v + "/bin";
      }
    return best;
  }

  bool tool(const QString& name, const QStringList& args, QString* out) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Variables such as PGPORT or PGDATA from the caller's environment would otherwise steer the
    // programs away from this cluster.
    for (const QString& k : env.keys())
      if (k.startsWith("PG")) env.remove(k);
    env.remove("LSAN_OPTIONS");
    // Keeps the programs' messages untranslated, whatever the language of the machine.
    env.insert("LC_ALL", "C");
    p.setProcessEnvironment(env);
    // The unprivileged user may have no access to the folder the test was started in, but it has
    // to this one.
    p.setWorkingDirectory(tmp_.path());
    if (asUser_.isEmpty())
      p.start(bin_ + "/" + name, args);
    else
      p.start("setpriv", asUser_ + QStringList{bin_ + "/" + name} + args);
    // Two minutes outlast the 60 seconds pg_ctl is given, so its own timeout comes first and its
    // message reaches *out.
    const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    *out = QString::fromLocal8Bit(p.readAll());
    return ok;
  }

  QTemporaryDir tmp_;
  QString bin_;
  QString data_;
  QStringList asUser_;
  int port_ = -1;
  bool ready_ = false;
  bool running_ = false;
  int adminCount_ = 0;
  std::string why_;
  std::string lastError_;
};

// Forwards 127.0.0.1:port() to 127.0.0.1:target. hold() stops forwarding in
// both directions without closing anything (the bytes wait in the sockets,
// as they wait in a network whose cable is out); release() forwards again.
class TcpRelay {
 public:
  explicit TcpRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the listener and port_ are set by then, and the thread uses listener_ from its
    // first round.
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpRelay() {
    done_ = true;
    // After the join nobody else uses pairs_ or the sockets, so they can be closed without a lock.
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.fd[0]);
      ::close(p.fd[1]);
    }
    ::close(listener_);
  }
  int port() const { return port_; }
  // Only sets a flag; the thread looks at it on each round and before each read, so a read already
  // under way is still forwarded.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  struct Pair {
    // The client is fd[0] and the server fd[1], so 1 - side is the other end.
    int fd[2];
    bool open[2];  // still reading from fd[i]
  };

  void loop() {
    while (!done_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::pair<std::size_t, int>> which;  // (pair, side) of fds[i + 1]
      // While held, only the listener is polled. New clients are still accepted and connected to
      // the target, but their bytes stay in the sockets.
      if (!held_)
        for (std::size_t p = 0; p < pairs_.size(); ++p)
          for (int side = 0; side < 2; ++side)
            if (pairs_[p].open[side]) {
              fds.push_back({pairs_[p].fd[side], POLLIN, 0});
              which.emplace_back(p, side);
            }
      // The 20 ms timeout bounds how long an idle relay takes to notice done_ or a change of
      // held_.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) accept();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (held_ || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Looked up by index after accept(), which may have grown pairs_ and moved its elements. A
        // pair added in this round is polled from the next one on.
        Pair& pair = pairs_[which[i - 1].first];
        const int side = which[i - 1].second;
        const int to = pair.fd[1 - side];
        char buf[65536];
        const ssize_t n = ::read(pair.fd[side], buf, sizeof buf);
        // End of stream or an error closes one direction only: the other end is told that no more
        // comes, while its own bytes still flow back until it ends too.
        if (n <= 0) {
          pair.open[side] = false;
          ::shutdown(to, SHUT_WR);
          continue;
        }
        // write() may take only part of the buffer, so the rest is sent from where it stopped.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }

  void accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_));
    // If the target refuses, the client's connection is closed as well and no pair is kept.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    pairs_.push_back({{client, server}, {true, true}});
  }

  int target_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::vector<Pair> pairs_;  // used by the relay's thread only
  std::thread thread_;
};

}  // namespace vt::test
