// The shell completion of veltrane-flash, loaded into real bash and zsh:
// commands, options, port names and device paths, option values and files.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Runs the completion scripts inside real shells and compares what they offer with what is
// expected. The plain tests start a shell through run(), which gives it a prepared port folder and
// PATH and returns its output lines as a set; both shells go through the same table of rows. The
// hostile bash test instead types keys into an interactive shell on a pseudo-terminal and reads
// back the words that shell would pass to a command. All files live in a temporary directory that
// is also the shells' working directory, so a name that gets evaluated leaves a pwned file there,
// which markers() finds.
#define VT_PLACEHOLDER_DEV "@DEV@"

#if defined(VT_FLASH_EXE) && defined(VT_SOURCE_DIR)

namespace {

// The bash harness and the compinit check read this path as $COMPLETION; the zsh driver script
// gets it as an argument.
const QString kCompletion = QStringLiteral(VT_SOURCE_DIR "/packaging/completion");

// Candidates bash offers for the line: COMP_WORDS split as bash splits them
// ("=" a word of its own), with or without the bash-completion library.
const char* kBashHarness = R"(
line=$1
[ "$2" = library ] && . /usr/share/bash-completion/bash_completion
. "$COMPLETION/veltrane-flash.bash"
complete -p veltrane-flash >/dev/null || exit 3
COMP_WORDS=()
for w in $line; do
  while [[ $w == *=* ]]; do COMP_WORDS+=("${w%%=*}" "="); w=${w#*=}; done
  [[ -n $w ]] && COMP_WORDS+=("$w")
done
[[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
[[ $line == *= ]] && unset 'COMP_WORDS[-1]'
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
_veltrane_flash
printf '%s\n' "${COMPREPLY[@]}"
)";

class Completion : public ::testing::Test {
 protected:
  // The links fix what each port name and device path must be in kRows. COM3 and COM12 are chosen
  // so that "COM1" leaves one match and "C" leaves two.
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    QDir dir(tmp_.path());
    ASSERT_TRUE(dir.mkpath("ports") && dir.mkpath("bin"));
    ASSERT_TRUE(QFile::link("/dev/null", tmp_.filePath("ports/COM3")));
    ASSERT_TRUE(QFile::link("/dev/zero", tmp_.filePath("ports/COM12")));
    ASSERT_TRUE(QFile::link(VT_FLASH_EXE, tmp_.filePath("bin/veltrane-flash")));
    // Empty files will do, since just their names are completed: "app." matches two of them and
    // "i" one.
    for (const char* f : {"app.hex", "app.bin", "image.bin"}) {
      QFile file(tmp_.filePath(f));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
  }

  // Returns the output lines as a set, so order and duplicates do not count. A blank line is
  // dropped: with an empty COMPREPLY the harness's printf still prints one newline, and that must
  // read as no candidates.
  QSet<QString> run(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    // The test's bin folder comes first, so the bare command name finds the program under test
    // before an installed one.
    env.insert("PATH", tmp_.filePath("bin") + ":" + env.value("PATH"));
    env.insert("COMPLETION", kCompletion);
    env.insert("HOME", tmp_.path());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(tmp_.path());
    p.start(program, args);
    // After a timeout the shell is killed and the failure recorded, but the checks below still run
    // on whatever it printed.
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(3000);
      ADD_FAILURE() << program.toStdString() << " did not end: " << args.join(' ').toStdString();
    }
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QSet<QString> got;
    // Trimming makes a candidate with a trailing space equal to the bare word in the table.
    for (const QString& l : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
      got.insert(l.trimmed());
    return got;
  }
  // The word after the harness becomes $0, so the line is $1 and the library choice $2. For
  // "veltrane-flash write app.bin --port=C" the harness builds the words veltrane-flash, write,
  // app.bin, --port, = and C, with COMP_CWORD 5.
  QSet<QString> bash(const QString& line, bool library) {
    return run("bash", {"-c", kBashHarness, "bash", line, library ? "library" : "plain"});
  }
  // The -f option keeps zsh from reading the user's startup files, which could change the
  // completion.
  QSet<QString> zsh(const QString& line) {
    return run("zsh", {"-f", VT_SOURCE_DIR "/tests/complete.zsh", kCompletion, line});
  }

  QTemporaryDir tmp_;
};

// A trailing space in the line matters: with it a new, empty word is completed, without it the
// last word typed.
struct Row {
  const char* line;
  QStringList want;
  bool exact;  // the candidates are exactly these (otherwise: at least these)
};

// A row that wants nothing must be exact, because every set contains the empty set and an inexact
// one would pass whatever was offered.
const std::vector<Row> kRows = {
    {"veltrane-flash ", {"info", "ports", "scan", "write", "pins", "device-id", "send70", "pack"}, false},
    {"veltrane-flash wr", {"write"}, true},
    {"veltrane-flash -p COM3 wr", {"write"}, true},  // options before the command
    {"veltrane-flash help wr", {"write"}, true},
    {"veltrane-flash write --j", {"--json"}, true},
    {"veltrane-flash pack app.bin --o", {"--output"}, true},
    {"veltrane-flash write app.bin --port ", {"COM3", "COM12", "/dev/null", "/dev/zero"}, true},
    {"veltrane-flash write app.bin -p COM1", {"COM12"}, true},
    {"veltrane-flash write app.bin --port=C", {"COM3", "COM12"}, true},
    {"veltrane-flash pack app.hex --format ", {"auto", "raw", "hex"}, true},
    {"veltrane-flash info app.", {"app.hex", "app.bin"}, true},
    {"veltrane-flash write app.bin --trace i", {"image.bin"}, true},
    {"veltrane-flash pack app.hex --start ", {}, true},  // an address: nothing to offer
};

TEST_F(Completion, BashLoadsAndCompletes) {
  if (QStandardPaths::findExecutable("bash").isEmpty()) GTEST_SKIP() << "no bash";
  const bool library = QFileInfo::exists("/usr/share/bash-completion/bash_completion");
  // This is a failed expectation and not a skip: without the library the test fails, yet the rows
  // are still checked in plain bash.
  EXPECT_TRUE(library) << "bash-completion is not installed (scripts/deps.sh installs it)";
  for (bool withLibrary : {false, true}) {
    if (withLibrary && !library) continue;
    for (const Row& row : kRows) {
      const QSet<QString> got = bash(row.line, withLibrary);
      const QSet<QString> want(row.want.begin(), row.want.end());
      EXPECT_TRUE(row.exact ? got == want : got.contains(want))
          << (withLibrary ? "with" : "without") << " bash-completion: '" << row.line << "' gave "
          << QStringList(got.values()).join(' ').toStdString();
    }
  }
}

// In the compinit call, -u accepts the folders without asking about their ownership, which would
// need an answer, and -D writes no dump file.
TEST_F(Completion, ZshLoadsAndCompletes) {
  if (QStandardPaths::findExecutable("zsh").isEmpty()) GTEST_SKIP() << "no zsh (scripts/deps.sh installs it)";
  // compinit finds the function by its #compdef line.
  EXPECT_EQ(run("zsh", {"-f", "-c", "fpath=($COMPLETION $fpath); autoload -U compinit; compinit -u -D; "
                                    "print -r -- $_comps[veltrane-flash]"}),
            QSet<QString>{"_veltrane-flash"});
  for (const Row& row : kRows) {
    const QSet<QString> got = zsh(row.line);
    const QSet<QString> want(row.want.begin(), row.want.end());
    EXPECT_TRUE(row.exact ? got == want : got.contains(want))
        << "'" << row.line << "' gave " << QStringList(got.values()).join(' ').toStdString();
  }
}

// An interactive shell on a pseudo-terminal of its own: what a user types
// goes in as keys, what the shell shows comes back.
class PtyShell {
 public:
  PtyShell(const QStringList& argv, const QProcessEnvironment& env, const QString& dir) {
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process
    // itself.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Returning here leaves pid_ at -1, so started() is false and the destructor has at most the
    // master to close.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    // The strings are built before the fork and must outlive the pointers the child takes into
    // them for execve.
    std::vector<std::string> args, envs;
    for (const QString& a : argv) args.push_back(a.toStdString());
    for (const QString& e : env.toStringList()) envs.push_back(e.toStdString());
    const std::string cwd = dir.toStdString();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // On Linux, a session leader without a terminal that opens one without O_NOCTTY gets it as
      // its controlling terminal. That is why setsid() comes first; Ctrl-C and job control depend
      // on it.
      const int s = ::open(slave.c_str(), O_RDWR);
      // The child leaves by _exit on each failure, so it cannot return into the test program and
      // run the remaining tests a second time.
      if (s < 0) ::_exit(126);
      struct winsize ws {};
      ws.ws_row = 50;
      // A wide terminal keeps long command lines from wrapping, which would put extra characters
      // into the text that is searched.
      ws.ws_col = 400;
      ::ioctl(s, TIOCSWINSZ, &ws);
      ::dup2(s, 0);
      ::dup2(s, 1);
      ::dup2(s, 2);
      // If the slave was opened as 0, 1 or 2, closing it would take away a standard stream just
      // set up.
      if (s > 2) ::close(s);
      ::close(master_);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      // execve wants arrays ended by a null pointer and does not search PATH, so the first
      // argument must be the full path of the shell.
      std::vector<char*> a, e;
      for (auto& x : args) a.push_back(x.data());
      for (auto& x : envs) e.push_back(x.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~PtyShell() {
    // The guard matters: kill with the pid -1 would signal every process the user may signal.
    // Waiting afterwards reaps the shell, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // True once the fork worked. A shell that could not be executed shows up later, when waitFor()
  // finds no marker.
  bool started() const { return pid_ > 0; }
  // Keys are raw bytes: \t is Tab, \r Enter, \x01 Ctrl-A, \x03 Ctrl-C and \x15 Ctrl-U.
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Everything shown until `marker` has appeared after the last call (or
  // the time is up: then the test fails); the text before the marker.
  std::string waitFor(const std::string& marker, int ms = 30000) {
    // One deadline covers the whole wait, so a shell that keeps printing cannot extend it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The text already held is searched before polling, because one read may have brought
      // several markers.
      const std::size_t at = seen_.find(marker);
      if (at != std::string::npos) {
        std::string before = seen_.substr(0, at);
        // What follows the marker stays for the next call, so markers must be awaited in the order
        // the shell prints them.
        seen_.erase(0, at + marker.size());
        return before;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the shell has gone and nothing holds the slave
      // open, so this ends the wait early.
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the shell never showed " << marker << "; it showed: " << seen_;
    std::string all;
    // The swap empties the buffer, so stale text cannot satisfy the next wait.
    all.swap(seen_);
    return all;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

// Names that a shell would run, or split, were they evaluated or left
// unquoted: each must complete as itself, and nothing may run.
const QStringList kHostileNames{"$(>pwned-subst).bin", "`>pwned-tick`.bin", ";>pwned-semi;.bin",
                                "a b.bin", "it's \"q\".bin", "st*r?[x].bin", "-dash.bin", "new\nline.bin"};

class HostileCompletion : public Completion {
 protected:
  // The eight names are made twice, as files to complete and as devices, which the ports COM20 to
  // COM27 then link to.
  void SetUp() override {
    Completion::SetUp();
    QDir dir(tmp_.path());
    ASSERT_TRUE(dir.mkpath("files") && dir.mkpath("dev"));
    for (const QString& n : kHostileNames) {
      QFile f(tmp_.filePath("files/" + n));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << n.toStdString();
      QFile d(tmp_.filePath("dev/" + n));
      ASSERT_TRUE(d.open(QIODevice::WriteOnly));
    }
    // Ports whose devices have the same names (`ports` lists them).
    for (int i = 0; i < kHostileNames.size(); ++i)
      ASSERT_TRUE(QFile::link(tmp_.filePath("dev/" + kHostileNames[i]), tmp_.filePath(QString("ports/COM%1").arg(20 + i))));
  }
  // The hostile names lie in subfolders and do not begin with pwned, so a match here means that
  // part of a name was run.
  QStringList markers() const {
    return QDir(tmp_.path()).entryList({"pwned*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
  }
  // Built from nothing, so the caller's settings cannot alter the result: INPUTRC shuts out
  // personal key bindings, and the dumb terminal keeps control sequences down in the output.
  QProcessEnvironment env() const {
    QProcessEnvironment e;
    e.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    e.insert("PATH", tmp_.filePath("bin") + ":/usr/local/bin:/usr/bin:/bin");
    e.insert("HOME", tmp_.path());
    e.insert("TERM", "dumb");
    e.insert("LANG", "C.UTF-8");
    e.insert("INPUTRC", "/dev/null");
    return e;
  }
};

// The words of the line as the shell would run it, one a line in hex
// (a word may hold a newline), after a Tab at the end of `typed`.
const char* kShowArgs = "show() { local a; for a; do printf '<<''A:%s>>\\n' \"$(printf %s \"$a\" | od -An -tx1 | tr -d ' \\n')\"; done; printf '<<''END>>\\n'; }";

QStringList shownWords(const std::string& text) {
  QStringList words;
  const QString t = QString::fromStdString(text);
  qsizetype at = 0;
  while ((at = t.indexOf("<<A:", at)) >= 0) {
    const qsizetype end = t.indexOf(">>", at);
    // For "<<A:612062>>" the closing mark is at 10, so the six digits from 4 on are decoded to "a
    // b".
    words << QString::fromUtf8(QByteArray::fromHex(t.mid(at + 4, end - at - 4).toLatin1()));
    at = end;
  }
  return words;
}

TEST_F(HostileCompletion, BashRunsNothingAndCompletesEachNameAsItself) {
  if (QStandardPaths::findExecutable("bash").isEmpty()) GTEST_SKIP() << "no bash";
  for (bool withLibrary : {false, true}) {
    if (withLibrary && !QFileInfo::exists("/usr/share/bash-completion/bash_completion")) continue;
    const QString rc = tmp_.filePath("bashrc");
    {
      // The inner block closes the file, and so flushes it, before the shell starts reading it.
      QFile f(rc);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      // The library is loaded before the completion script. The two bind lines make an ambiguous
      // Tab list its matches at once, without asking first however many there are.
      f.write((withLibrary ? ". /usr/share/bash-completion/bash_completion\n" : "") +
              QByteArray(". " VT_SOURCE_DIR "/packaging/completion/veltrane-flash.bash\n") + kShowArgs +
              "\nbind 'set show-all-if-ambiguous on'\nbind 'set completion-query-items 0'\n"
              "PS1='<''<P>> '\n");
    }
    PtyShell sh({"/bin/bash", "--noprofile", "--rcfile", rc, "-i"}, env(), tmp_.path());
    ASSERT_TRUE(sh.started());
    // Keys are typed after the first prompt, when the startup file has been read and line editing
    // is ready.
    sh.waitFor("<<P>> ");
    const std::string how = withLibrary ? "with bash-completion: " : "without bash-completion: ";
    // Every port and every file offered at once (the list is shown, nothing
    // inserted), then each name from a prefix that only it has.
    for (const char* listing : {"veltrane-flash write app.bin --port \t\t", "veltrane-flash write app.bin --port=\t\t",
                                "veltrane-flash write app.bin --port " VT_PLACEHOLDER_DEV "\t\t",
                                "veltrane-flash info files/\t\t"}) {
      std::string keys = listing;
      const std::size_t ph = keys.find(VT_PLACEHOLDER_DEV);
      if (ph != std::string::npos) keys.replace(ph, std::strlen(VT_PLACEHOLDER_DEV), tmp_.filePath("dev/").toStdString());
      // Ctrl-U drops the unfinished command, so it is not run. The quotes split the marker in the
      // typed text, so the echo of the keys does not match and just the command's output does.
      sh.type(keys + "\x15" "echo '<<''LISTED>>'\r");
      sh.waitFor("<<LISTED>>\r\n");
      // Listing may redraw the prompt, so the prompt that counts is the one after the LISTED
      // marker.
      sh.waitFor("<<P>> ");
      EXPECT_EQ(markers(), QStringList{}) << how << "after " << listing;
    }
    // Left is what is typed, quoted as a user would have to; right is the plain word a command
    // must then receive.
    const std::vector<std::pair<std::string, QString>> unique{
        {"veltrane-flash info files/\\$", "files/$(>pwned-subst).bin"},
        {"veltrane-flash info files/\\`", "files/`>pwned-tick`.bin"},
        {"veltrane-flash info files/\\;", "files/;>pwned-semi;.bin"},
        {"veltrane-flash info files/a", "files/a b.bin"},
        {"veltrane-flash info files/it", "files/it's \"q\".bin"},
        {"veltrane-flash info files/st", "files/st*r?[x].bin"},
        {"veltrane-flash info files/-", "files/-dash.bin"},
        {"veltrane-flash info files/n", "files/new\nline.bin"},
        {"veltrane-flash info 'files/a", "files/a b.bin"},
        {"veltrane-flash info \"files/st", "files/st*r?[x].bin"},
        {"veltrane-flash write app.bin --trace files/\\$", "files/$(>pwned-subst).bin"},
        {"veltrane-flash write app.bin --port " + tmp_.filePath("dev/a").toStdString(), tmp_.filePath("dev/a b.bin")},
        {"veltrane-flash write app.bin --port " + tmp_.filePath("dev/\\$").toStdString(),
         tmp_.filePath("dev/$(>pwned-subst).bin")},
    };
    for (const auto& [typed, want] : unique) {
      sh.type(typed + "\t\x01show \r");
      const std::string shown = sh.waitFor("<<END>>");
      // Without the Ctrl-C, the next keys would go on inside the open quote and spoil the
      // following cases too.
      if (shown.find("<<A:") == std::string::npos) sh.type("\x03");  // a line left open: start afresh
      const QStringList words = shownWords(shown);
      sh.waitFor("<<P>> ");
      // The size is tested first because last() must not be called on an empty list; no words then
      // compare as an empty string and fail.
      EXPECT_EQ(words.size() >= 1 ? words.last() : QString(), want)
          << how << typed << " gave " << words.join(" | ").toStdString();
      EXPECT_EQ(markers(), QStringList{}) << how << "after " << typed;
    }
  }
  EXPECT_EQ(markers(), QStringList{});
}

// A candidate as zsh quotes it for the line, unquoted.
QString unquotedZsh(const QString& c) {
  QString out;
  for (qsizetype i = 0; i < c.size(); ++i) out += c[i] == '\\' && i + 1 < c.size() ? c[++i] : c[i];
  return out;
}

TEST_F(HostileCompletion, ZshRunsNothingAndOffersEachNameAsItself) {
  if (QStandardPaths::findExecutable("zsh").isEmpty()) GTEST_SKIP() << "no zsh (scripts/deps.sh installs it)";
  for (const QString& line : {QString("veltrane-flash write app.bin --port "), QString("veltrane-flash write app.bin --port=")}) {
    const QSet<QString> got = zsh(line);
    EXPECT_EQ(markers(), QStringList{}) << line.toStdString();
    // COMn for every port; a device only as the whole name, or not at all.
    for (const QString& c : got)
      EXPECT_TRUE(c.startsWith("COM") || c == "/dev/null" || QFileInfo::exists(unquotedZsh(c))) << c.toStdString();
    // The loop above would also pass if no device were offered, so one is required here, with its
    // space still quoted by zsh.
    EXPECT_TRUE(got.contains(tmp_.filePath("dev/a\\ b.bin"))) << QStringList(got.values()).join(' ').toStdString();
  }
  QSet<QString> files;
  // For a line ending in "files/" the candidates are expected without the folder, so they compare
  // directly with the names.
  for (const QString& c : zsh("veltrane-flash info files/")) files.insert(unquotedZsh(c));
  for (const QString& n : kHostileNames) {
    // run() splits its output at newlines, so a name holding one cannot be looked up as a single
    // entry.
    if (!n.contains('\n')) {
      EXPECT_TRUE(files.contains(n)) << n.toStdString();
    }
  }
  EXPECT_EQ(markers(), QStringList{});
}

}  // namespace

#endif
