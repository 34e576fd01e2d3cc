// The station's live lines on a terminal: what each slot line says, how it
// is cut to the width, and its colours.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/SlotLine.h"
#include "cli/StationScreen.h"

using vt::cli::SlotLine;
using vt::cli::renderSlotLine;

namespace {

// Fills only the fields the progress part of a line is derived from. With 64 of 128 blocks done in
// 850 ms the line reads 50%, 9.6 KB/s (64 blocks of 128 bytes in 0.85 s, 1 KB being 1000 bytes)
// and 0:01 left, since the other 64 blocks need another 0.85 s.
vt::job::Status writingAt(int done, int total, std::uint32_t ms, int resends = 0) {
  vt::job::Status s;
  s.blocksDone = done;
  s.blocksTotal = total;
  s.blockPhaseMs = ms;
  s.resends = resends;
  return s;
}

}  // namespace

// The reason is not simply a prefix of the detail: the address is taken out of the middle and the
// text after it is kept, while a time, a bracket or what follows a colon ends it.
TEST(SlotLine, ShortReasonIsTheDetailsFirstClause) {
  const struct {
    const char *detail, *reason;
  } cases[] = {
      {"block 61 at 0x2E80 not acknowledged in 300 ms (written 2 times)", "block 61 not acknowledged"},
      {"handshake not answered in 30 ms", "handshake not answered"},
      {"item 3 refused: the reply 24 33 30 was not accepted", "item 3 refused"},
      {"the port failed (at block 7 at 0x1380)", "the port failed"},
      {"no answer to the probe", "no answer to the probe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::cli::shortReason(c.detail), c.reason) << c.detail;
}

// Width 0 means no limit, so these are the uncut forms. Unit 0 is left out of the line, and the "
// - " appears only between a reason and an advice, never before an advice that stands alone.
TEST(SlotLine, LeadsWithTheWordAndTheUnit) {
  const struct {
    SlotLine line;
    const char* text;
  } cases[] = {
      {{"COM14", "FAIL", 3, "", "block 61 not acknowledged", {}, "remove the board"},
       "COM14  FAIL  unit 3  block 61 not acknowledged - remove the board"},
      {{"COM14", "WRITING", 3, "", "block 61 not acknowledged", {}, "retrying (attempt 2 of 3)"},
       "COM14  WRITING  unit 3  block 61 not acknowledged - retrying (attempt 2 of 3)"},
      {{"COM3", "PASS", 12, "", "", {}, "remove the board"}, "COM3  PASS  unit 12  remove the board"},
      {{"COM4", "WAITING", 0, "", "last: unit 12 PASS", {}}, "COM4  WAITING  last: unit 12 PASS"},
      {{"COM5", "NO PORT", 0, "", "", {}}, "COM5  NO PORT"},
      {{"COM3", "WRITING", 7, "attempt 2 of 2", "", writingAt(64, 128, 850)},
       "COM3  WRITING  unit 7  attempt 2 of 2  [############............] 50% 64/128 blocks  9.6 KB/s  0:01 left  "
       "0 resends"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderSlotLine(c.line, 0, false), c.text);
}

// The advice stays whole on a narrow terminal; the reason gives way.
TEST(SlotLine, AdviceStaysWhenTheReasonIsCut) {
  SlotLine l{"COM14", "FAIL", 3, "", "block 61 not acknowledged", {}, "remove the board"};
  EXPECT_EQ(renderSlotLine(l, 0, false), "COM14  FAIL  unit 3  block 61 not acknowledged - remove the board");
  // The fixed parts take 21 columns in front and 19 for " - remove the board", which leaves 20 of
  // the 60 for the reason: 17 characters and the dots.
  EXPECT_EQ(renderSlotLine(l, 60, false), "COM14  FAIL  unit 3  block 61 not ackn... - remove the board");
  // Without a reason the line takes 37 columns. The 3 that are left could hold no more than the
  // separator, so the reason goes altogether.
  EXPECT_EQ(renderSlotLine(l, 40, false), "COM14  FAIL  unit 3  remove the board");
  // Colour is on here to check that the escape sequences are not counted as columns and that a cut
  // through the coloured word still keeps to the width.
  for (int w = 10; w < 80; ++w) EXPECT_LE(vt::cli::columnsOf(renderSlotLine(l, w, true)), w);
}

// The line never takes more than the width; the bar goes first, the
// percentage, the rate and the time left stay down to 60 columns.
TEST(SlotLine, CutToTheWidthBarFirst) {
  const SlotLine l{"COM14", "WRITING", 1234, "attempt 2 of 3", "", writingAt(100, 512, 1300, 3)};
  const std::string full = renderSlotLine(l, 0, false);
  for (int width = 20; width <= 140; ++width) {
    const std::string s = renderSlotLine(l, width, false);
    EXPECT_LE(vt::cli::columnsOf(s), width) << s;
    // The line is plain ASCII without colour, so its size in bytes is also its width in columns.
    // From that width on nothing may be dropped.
    if (width >= static_cast<int>(full.size())) {
      EXPECT_EQ(s, full);
    }
    if (width >= 60) {
      EXPECT_NE(s.find("19%"), std::string::npos) << width << ": " << s;
      EXPECT_NE(s.find("KB/s"), std::string::npos) << width << ": " << s;
      EXPECT_NE(s.find(" left"), std::string::npos) << width << ": " << s;
    }
  }
  // The attempt would add 16 columns to these 51 and the block count 15, so neither fits into 60.
  // The percentage is rounded down: 100 of 512 is 19.5%. The 412 blocks left at 13 ms each make
  // 5.4 s, shown as 0:05.
  EXPECT_EQ(renderSlotLine(l, 60, false), "COM14  WRITING  unit 1234  19%  9.8 KB/s  0:05 left");
  EXPECT_NE(renderSlotLine(l, 100, false).find("blocks"), std::string::npos);
  EXPECT_EQ(renderSlotLine(l, 100, false).find("[#"), std::string::npos);  // at 100 the bar would not fit whole
}

// A failed attempt that the station writes again shows no advice, only
// that it retries; the last one says "remove the board".
TEST(SlotLine, RetriedAttemptSaysRetrying) {
  // The same event is changed step by step, so each expectation builds on the fields set before
  // it. The hint is set to show that it does not reach the line.
  vt::station::ResultEvent e;
  e.slot = {0, "COM14", ""};
  e.unit = 3;
  e.attempt = 1;
  e.attempts = 3;
  e.result.outcome = vt::job::Outcome::TransferFailed;
  e.result.detail = "block 61 at 0x002E80 not acknowledged in 300 ms (written 2 times)";
  e.result.hint = "check the cable and the adapter, then write again (the whole image is sent again)";
  // This flag, not the outcome, decides the word: a failed attempt of a unit that has not ended
  // still reads WRITING and names the next attempt, here 1 + 1 of 3.
  e.unitEnded = false;
  EXPECT_EQ(renderSlotLine(vt::cli::StationScreen::resultLine(e), 0, false),
            "COM14  WRITING  unit 3  block 61 not acknowledged - retrying (attempt 2 of 3)");
  e.attempt = 3;
  e.unitEnded = true;
  EXPECT_EQ(renderSlotLine(vt::cli::StationScreen::resultLine(e), 0, false),
            "COM14  FAIL  unit 3  block 61 not acknowledged - remove the board");
  // Clearing the result drops the old detail too, which would otherwise be a reason left over from
  // the failure.
  e.result = {};
  e.result.outcome = vt::job::Outcome::Ok;
  EXPECT_EQ(renderSlotLine(vt::cli::StationScreen::resultLine(e), 0, false), "COM14  PASS  unit 3  remove the board");
}

TEST(SlotLine, PassGreenFailRedInReverseVideo) {
  const SlotLine pass{"COM3", "PASS", 1, "", "remove the board", {}};
  const SlotLine fail{"COM4", "FAIL", 2, "", "no handshake - remove the board", {}};
  EXPECT_EQ(renderSlotLine(pass, 80, true), "COM3  \x1b[1;7;32mPASS\x1b[0m  unit 1  remove the board");
  EXPECT_EQ(renderSlotLine(fail, 80, true), "COM4  \x1b[1;7;31mFAIL\x1b[0m  unit 2  no handshake - remove the board");
  // A cut keeps the colour's end.
  EXPECT_EQ(vt::cli::cutToColumns("COM3  \x1b[1;7;32mPASS\x1b[0m", 8), "COM3  \x1b[1;7;32mPA\x1b[0m");
  // The text alone is 51 columns; the two colour sequences add 13 bytes to the string but none to
  // its width.
  EXPECT_EQ(vt::cli::columnsOf(renderSlotLine(fail, 80, true)), 51);
  const struct {
    const char *noColour, *term;
    bool terminal, colour;
  } cases[] = {
      {nullptr, "xterm", true, true},  {"1", "xterm", true, false}, {nullptr, "dumb", true, false},
      {nullptr, "xterm", false, false}, {"", "xterm", true, true},
  };
  // A null entry stands for an unset variable. It has to be removed explicitly, because the value
  // set by an earlier case or by the caller's environment would still be there.
  for (const auto& c : cases) {
    if (c.noColour)
      setenv("NO_COLOR", c.noColour, 1);
    else
      unsetenv("NO_COLOR");
    setenv("TERM", c.term, 1);
    EXPECT_EQ(vt::cli::colourOnStderr(c.terminal), c.colour) << (c.noColour ? c.noColour : "-") << " " << c.term;
  }
  unsetenv("NO_COLOR");
}

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "SimProcess.h"
#include "ProcessSignal.h"

namespace {

// veltrane-flash station with its standard error on a pseudo-terminal of
// `columns` columns (standard output, the result lines, stays a pipe).
class TerminalStation {
 public:
  // The size is set before the program starts, so that it finds the width under test from its
  // first line on. Our own descriptor for the slave side stays open for the object's lifetime, so
  // the terminal does not hang up when the program exits and its last output can still be read.
  TerminalStation(const QString& comDir, const QStringList& args, int columns, bool noColour) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const winsize ws{40, static_cast<unsigned short>(columns), 0, 0};
    EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    const QString terminal = QString::fromLocal8Bit(::ptsname(master_));
    slave_ = ::open(terminal.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", comDir);
    env.insert("TERM", "xterm");
    // The variable is also removed, not just left alone, since the environment is copied from the
    // test run and may carry it.
    if (noColour)
      env.insert("NO_COLOR", "1");
    else
      env.remove("NO_COLOR");
    proc_.setProcessEnvironment(env);
    proc_.setStandardErrorFile(terminal, QIODevice::Append);
    proc_.start(VT_FLASH_EXE, QStringList{"station"} + args);
  }
  // A failed ASSERT leaves the test early with the station still running, so it is killed here
  // before the terminal is closed.
  ~TerminalStation() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
    ::close(slave_);
    ::close(master_);
  }
  // The master is non-blocking: the loop takes what is there and ends when a read has nothing more
  // to give.
  void pump() {
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) raw_.append(buf, n);
  }
  // Waits until the terminal has shown `pattern` (on one line, control
  // sequences left out).
  bool waitFor(const QString& pattern, int ms = 60000) {
    const QRegularExpression re(pattern);
    QDeadlineTimer deadline(ms);
    for (;;) {
      pump();
      // The search covers everything captured since the start, so a pattern may match a line that
      // came before the call. A wait proves that a line was shown, not that it is the latest.
      for (const QString& l : lines())
        if (re.match(l).hasMatch()) return true;
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) return false;
      // This is the pause between two looks; it ends early if the program exits.
      proc_.waitForFinished(50);
    }
  }
  // Every line written, as it stood when its newline came: control
  // sequences left out, only what follows its last carriage return.
  QStringList lines() const {
    static const QRegularExpression csi("\x1b\\[[0-9;]*[A-Za-z]");
    QStringList out;
    for (QString l : QString::fromUtf8(raw_).split('\n')) {
      l.remove(csi);
      if (l.endsWith('\r')) l.chop(1);  // the terminal's own line end (ONLCR)
      // Redraws of one line are separated by carriage returns, so "a\rb" yields "b". Without a
      // carriage return lastIndexOf gives -1 and the whole line is kept. The text after the last
      // newline is returned too, finished or not.
      out << l.mid(l.lastIndexOf('\r') + 1);
    }
    return out;
  }
  const QByteArray& raw() const { return raw_; }
  void signal(int sig) { vt::test::signalProgram(proc_, sig); }
  // The terminal is read while waiting, since a program blocked on a full terminal buffer would
  // never exit, and once more afterwards for its last output. A timeout and a crash both give -1.
  int finish() {
    QDeadlineTimer deadline(60000);
    while (!proc_.waitForFinished(50)) {
      pump();
      if (deadline.hasExpired()) return -1;
    }
    pump();
    return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
  }

 private:
  QProcess proc_;
  int master_ = -1, slave_ = -1;
  QByteArray raw_;
};

}  // namespace

// Three slots on terminals of 100 and 60 columns, with and without colour:
// a board being written, one that failed after its retry, a slot without
// its port. The live lines never wrap; the percentage, the rate and the
// time left stay at 60 columns; PASS/FAIL are coloured unless NO_COLOR.
TEST(TerminalScreen, LiveLinesFitTheWidthWithAndWithoutColour) {
  QTemporaryDir tmp;
  const QString dir = tmp.filePath("ports"), image = tmp.filePath("big.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "0", "--end", "FFFF"}), 0);
  const struct {
    int columns;
    bool noColour;
  } runs[] = {{100, false}, {60, false}, {60, true}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.columns);
    SCOPED_TRACE(run.noColour ? "NO_COLOR" : "colour");
    // Both boards start out absent, so the test decides when each write begins. The station is
    // declared after the two simulators and is therefore destroyed before them.
    SimProcess good(SimProcess::fixture(dir, {"--absent", "3", "--pacing", "on"}));
    ASSERT_TRUE(good.waitReady());
    SimProcess bad(SimProcess::fixture(dir, {"--absent", "4", "--pacing", "off", "--fault", "silent:block>=3"}));
    ASSERT_TRUE(bad.waitReady());
    TerminalStation st(dir, {image, "--port", "COM3", "--port", "COM4", "--port", "COM5", "--retries", "1", "--no-record", "--bell"},
                       run.columns, run.noColour);
    ASSERT_TRUE(st.waitFor("^COM3  WAITING")) << st.raw().toStdString();
    ASSERT_TRUE(st.waitFor("^COM5  NO PORT"));
    ASSERT_TRUE(bad.command("insert 4"));
    ASSERT_TRUE(st.waitFor("^COM4  WRITING  unit \\d+  attempt 2 of 2  ")) << st.lines().join('\n').toStdString();
    // With one-digit numbers the whole line takes 63 columns: it fits into 100, but at 60 the
    // reason is cut and the advice stays.
    ASSERT_TRUE(st.waitFor(run.columns >= 70 ? "^COM4  FAIL  unit \\d+  block \\d+ not acknowledged - remove the board$"
                                             : "^COM4  FAIL  unit \\d+  block \\d+ not ackn.*\\.\\.\\. - remove the board$"))
        << st.lines().join('\n').toStdString();
    ASSERT_TRUE(good.command("insert 3"));
    ASSERT_TRUE(st.waitFor("^COM3  WRITING  unit \\d+  .*\\d+%.* KB/s  \\d+:\\d\\d left"))
        << st.lines().join('\n').toStdString();
    // The failed first attempt must not ring, only the end of the unit. This is checked before
    // COM3 can finish and add anything.
    EXPECT_EQ(st.raw().count('\a'), 1) << "--bell: the bell once, for the one FAIL";
    // The first interrupt only stops the station from taking new boards while the write on COM3
    // goes on. The second ends that write, and the exit code is 128 plus SIGINT's 2.
    st.signal(SIGINT);
    ASSERT_TRUE(st.waitFor("stopping: no new board"));
    st.signal(SIGINT);  // the write is interrupted
    EXPECT_EQ(st.finish(), 130);
    int live = 0;
    for (const QString& l : st.lines()) {
      if (!l.contains(QRegularExpression("^(COM\\d+  |\\d+ OK  )"))) continue;  // the live lines
      ++live;
      EXPECT_LE(l.size(), run.columns) << l.toStdString();
    }
    // Without this the width check would pass even if no line had matched the pattern.
    EXPECT_GT(live, 3);
    const bool coloured = st.raw().contains("\x1b[1;7;31mFAIL\x1b[0m");
    EXPECT_EQ(coloured, !run.noColour);
    // The shared start of the green and the red sequence is searched for, so neither PASS nor FAIL
    // may be coloured.
    if (run.noColour) {
      EXPECT_FALSE(st.raw().contains("\x1b[1;7;3"));
    }
  }
}

#endif
