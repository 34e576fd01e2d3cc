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

#if defined(VT_FLASH_EXE) && defined(VT_SOURCE_DIR)

namespace {

// VT_SOURCE_DIR has to be a string literal, because it is joined to the next literal at compile
// time.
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

// Each test gets a fresh scratch directory that serves as home, working directory, port directory
// and head of PATH, so the port and file names offered come from SetUp and not from the machine.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    QDir dir(tmp_.path());
    ASSERT_TRUE(dir.mkpath("ports") && dir.mkpath("bin"));
    // The links give each port both a name and a device path to offer, here COM3 and /dev/null.
    // The second number starts with 1, so that the prefix COM1 picks COM12 and leaves COM3 out.
    ASSERT_TRUE(QFile::link("/dev/null", tmp_.filePath("ports/COM3")));
    ASSERT_TRUE(QFile::link("/dev/zero", tmp_.filePath("ports/COM12")));
    ASSERT_TRUE(QFile::link(VT_FLASH_EXE, tmp_.filePath("bin/veltrane-flash")));
    // Empty files are enough, since only their names are completed. Two share the prefix "app."
    // and one starts with "i", which lets the rows tell a filtered list from a full one.
    for (const char* f : {"app.hex", "app.bin", "image.bin"}) {
      QFile file(tmp_.filePath(f));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
  }

  // Runs one shell to its end and returns its output lines as a set, so neither the order of
  // candidates nor repeats matter. Failures are recorded with EXPECT and ADD_FAILURE because the
  // ASSERT macros need a function returning void; the caller therefore still gets a set, possibly
  // empty.
  QSet<QString> run(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    // Put first, so that a bare veltrane-flash resolves to the built program even where another
    // one is installed.
    env.insert("PATH", tmp_.filePath("bin") + ":" + env.value("PATH"));
    env.insert("COMPLETION", kCompletion);
    env.insert("HOME", tmp_.path());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(tmp_.path());
    p.start(program, args);
    // After a hang the process is killed and waited for, so that it has ended before its output is
    // read and the QProcess is destroyed.
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(3000);
      ADD_FAILURE() << program.toStdString() << " did not end: " << args.join(' ').toStdString();
    }
    // The bash harness exits with 3 when the script registered no completion for veltrane-flash,
    // which shows up here and not just as a missing candidate.
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QSet<QString> got;
    // With no candidates the harness's printf still prints one blank line; skipping empty parts
    // turns that into an empty set. Trimming makes a candidate with a trailing space equal to one
    // without.
    for (const QString& l : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
      got.insert(l.trimmed());
    return got;
  }
  // After -c the first argument becomes $0, so the line arrives as $1 and the library switch as
  // $2. For "veltrane-flash write app.bin --port=C" the harness builds six words, the last three
  // being "--port", "=" and "C", and COMP_CWORD is 5.
  QSet<QString> bash(const QString& line, bool library) {
    return run("bash", {"-c", kBashHarness, "bash", line, library ? "library" : "plain"});
  }
  // -f keeps the user's own startup files out of the result.
  QSet<QString> zsh(const QString& line) {
    return run("zsh", {"-f", VT_SOURCE_DIR "/tests/complete.zsh", kCompletion, line});
  }

  QTemporaryDir tmp_;
};

struct Row {
  const char* line;
  QStringList want;
  bool exact;  // the candidates are exactly these (otherwise: at least these)
};

// Both shells run through this one table. A trailing space means that a new, empty word is being
// completed; without it the last word is a prefix. An empty list needs exact set to true, since
// every result contains the empty set.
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
  // A missing library fails the test but does not end it, so the rows still run without the
  // library.
  EXPECT_TRUE(library) << "bash-completion is not installed (scripts/deps.sh installs it)";
  for (bool withLibrary : {false, true}) {
    if (withLibrary && !library) continue;
    for (const Row& row : kRows) {
      const QSet<QString> got = bash(row.line, withLibrary);
      const QSet<QString> want(row.want.begin(), row.want.end());
      // For an inexact row, contains() with a set asks whether all wanted candidates are among
      // those offered.
      EXPECT_TRUE(row.exact ? got == want : got.contains(want))
          << (withLibrary ? "with" : "without") << " bash-completion: '" << row.line << "' gave "
          << QStringList(got.values()).join(' ').toStdString();
    }
  }
}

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

}  // namespace

#endif
