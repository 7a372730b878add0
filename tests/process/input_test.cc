// The built hook run as a process: its only outputs are one line on stderr
// and the exit status, whatever it gets on stdin and however it is started.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/emulation.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/tree.h"

namespace mervane {
namespace {

using testsupport::Kind;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// For rows that prove the hook acts on the value alone. A hook that waited for end of input would
// hang here, so the timeout bounds the run and the hang shows up as timedOut, which
// expectFailureLines checks before anything else.
ProcessOptions openStdin() {
  ProcessOptions o;
  o.closeStdin = false;  // the writer keeps the pipe open: no EOF ever comes
  o.timeout = std::chrono::seconds(20);
  return o;
}

// One run of the hook with the stderr it must give. "{T}" in input and wantErr stands for the
// test's temporary directory, so rows can name paths that are known only at run time. A row that
// leaves opts out runs with the default options.
struct Row {
  std::string name;
  std::string input;
  std::string wantErr;  // the whole of stderr
  ProcessOptions opts = {};
};

// Every failure: exit status 1, nothing on stdout, stderr exactly the line.
void expectFailureLines(const std::vector<Row>& rows, const std::string& t) {
  for (const Row& r : rows) {
    // Only input and wantErr are expanded; opts goes through as it is. With t = /tmp/x, a bundle
    // of "{T}/none" reaches the hook as /tmp/x/none, and the expected message names the same path.
    ProcessResult got = testsupport::runHook(testsupport::expand(r.input, {{"T", t}}), r.opts);
    // The order matters: exitStatus tells something only once the hook is known to have ended by
    // itself. A failed ASSERT returns from this helper alone, so the remaining rows are skipped
    // while the calling test goes on.
    ASSERT_FALSE(got.timedOut) << r.name << ": the hook did not finish";
    ASSERT_TRUE(got.exited) << r.name << ": ended by signal " << got.signal;
    EXPECT_EQ(got.exitStatus, 1) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
    EXPECT_EQ(got.err, testsupport::expand(r.wantErr, {{"T", t}})) << r.name;
  }
}

class HookInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named config.json can be opened but not read, which separates the read error
    // from the open error that "none" gives. "baduid" has a usable root.path, so its wrongly typed
    // uid is the only thing that can fail.
    testsupport::buildTree(dir_.path(),
                           {
                               {"ok/config.json", Kind::File, R"({"root":{"path":"rootfs"}})"},
                               {"dir/config.json", Kind::Dir, ""},
                               {"empty/config.json", Kind::File, ""},
                               {"noroot/config.json", Kind::File, R"({"root":{}})"},
                               {"baduid/config.json", Kind::File,
                                R"({"process":{"user":{"uid":-1}},"root":{"path":"r"}})"},
                               {"none", Kind::Dir, ""},
                           });
  }
  testsupport::TempDir dir_;
};

TEST_F(HookInput, StateDecodingFailures) {
  ProcessOptions nullStdin;
  nullStdin.stdinIsNull = true;
  // 42.0 and 4e1 are whole numbers in value but are refused for the way they are written, and the
  // message quotes them as written. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. In "{pid:42}" the brace is column 1, so the unquoted key is reported at column
  // 2.
  expectFailureLines(
      {
          {"empty stdin", "", "mervane: decode hook state from stdin: unexpected end of input\n"},
          {"stdin is /dev/null", "",
           "mervane: decode hook state from stdin: unexpected end of input\n", nullStdin},
          {"white space only", " \n\t\r\n",
           "mervane: decode hook state from stdin: unexpected end of input\n"},
          {"cut off", R"({"pid":42,"bundle":"/b)",
           "mervane: decode hook state from stdin: unexpected end of input\n"},
          {"malformed", "{pid:42}",
           "mervane: decode hook state from stdin: syntax error near line 1, column 2\n"},
          {"top-level number", "42",
           "mervane: decode hook state from stdin: top-level value: want an object, got number\n"},
          {"pid as a digit string", R"({"pid":"42"})",
           "mervane: decode hook state from stdin: pid: want a signed 64-bit integer, got "
           "string\n"},
          {"pid with a fraction", R"({"pid":42.0})",
           "mervane: decode hook state from stdin: pid: want a signed 64-bit integer, got 42.0\n"},
          {"pid with an exponent", R"({"pid":4e1})",
           "mervane: decode hook state from stdin: pid: want a signed 64-bit integer, got 4e1\n"},
          {"pid beyond 64 bits", R"({"pid":9223372036854775808})",
           "mervane: decode hook state from stdin: pid: want a signed 64-bit integer, got "
           "9223372036854775808\n"},
          {"bundle as a number", R"({"pid":1,"bundle":1})",
           "mervane: decode hook state from stdin: bundle: want a string, got number\n"},
          {"annotation as a boolean", R"({"annotations":{"a":true},"pid":1})",
           "mervane: decode hook state from stdin: annotations[\"a\"]: want a string, got "
           "boolean\n"},
      },
      dir_.path());
}

TEST_F(HookInput, StdinReadErrors) {
  ProcessOptions closed;
  closed.stdinClosed = true;
  expectFailureLines(
      {{"stdin closed", "",
        "mervane: decode hook state from stdin: read /dev/stdin: bad file descriptor\n", closed}},
      dir_.path());
  // A directory as stdin opens and then fails at reading.
  ProcessOptions viaShell;
  // The word after the script becomes $0, so "$@" holds the hook's command and nothing else. exec
  // replaces the shell, which makes the exit status and stderr checked below the hook's own.
  viaShell.args = {"-c", "exec \"$@\" < /", "sh"};
  // The command may be several words, an emulator and the hook; each becomes its own positional
  // parameter, and the quoted "$@" keeps them apart.
  for (const auto& a : testsupport::commandFor(MERVANE_HOOK_PATH)) viaShell.args.push_back(a);
  ProcessResult got = testsupport::runProcess("/bin/sh", "", viaShell);
  ASSERT_TRUE(got.exited);
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "mervane: decode hook state from stdin: read /dev/stdin: is a directory\n");
}

TEST_F(HookInput, PidTestComesFirst) {
  // The bundle "ok" could be read without error, so only the pid can stop those rows. In the row
  // with two pids, a null that reset the 3 would give the message about the pid; getting the one
  // about the bundle shows that the 3 was kept. Zero counts as no pid, -1 does not.
  expectFailureLines(
      {
          {"pid zero", R"({"pid":0,"bundle":"{T}/ok"})",
           "mervane: hook state has no container pid\n"},
          {"pid null", R"({"pid":null,"bundle":"{T}/ok"})",
           "mervane: hook state has no container pid\n"},
          {"pid absent", R"({"id":"c1","bundle":"{T}/ok"})",
           "mervane: hook state has no container pid\n"},
          {"top-level null", "null", "mervane: hook state has no container pid\n"},
          {"neither pid nor bundle", R"({"id":"c1"})",
           "mervane: hook state has no container pid\n"},
          {"a later null leaves the pid", R"({"pid":3,"pid":null})",
           "mervane: hook state has no bundle path\n"},
          {"negative pid passes", R"({"pid":-1})", "mervane: hook state has no bundle path\n"},
      },
      dir_.path());
}

TEST_F(HookInput, RootFilesystemLookupFailures) {
  // The pid of 1 is there to pass the pid test. No row in these tests pairs a nonzero pid with the
  // "ok" bundle, so each run ends before the hook has a root filesystem to work on; keep that so
  // when adding rows, since pid 1 is a real process. The "{T}//none/" row expects the doubled and
  // the trailing slash to be gone from the reported path.
  expectFailureLines(
      {
          {"no bundle", R"({"pid":1})", "mervane: hook state has no bundle path\n"},
          {"empty bundle", R"({"pid":1,"bundle":""})", "mervane: hook state has no bundle path\n"},
          {"no config.json", R"({"pid":1,"bundle":"{T}/none"})",
           "mervane: read config.json: open {T}/none/config.json: no such file or directory\n"},
          {"cleaned config path", R"({"pid":1,"bundle":"{T}//none/"})",
           "mervane: read config.json: open {T}/none/config.json: no such file or directory\n"},
          {"config.json is a directory", R"({"pid":1,"bundle":"{T}/dir"})",
           "mervane: read config.json: read {T}/dir/config.json: is a directory\n"},
          {"empty config.json", R"({"pid":1,"bundle":"{T}/empty"})",
           "mervane: parse config.json: unexpected end of input\n"},
          {"wrongly typed config.json", R"({"pid":1,"bundle":"{T}/baduid"})",
           "mervane: parse config.json: process.user.uid: want an unsigned 32-bit integer, got "
           "-1\n"},
          {"no root.path", R"({"pid":1,"bundle":"{T}/noroot"})",
           "mervane: config.json has no root.path\n"},
      },
      dir_.path());
}

TEST_F(HookInput, KeysInAnyCaseAndTextAfterTheState) {
  // Reaching the config.json error proves that both keys were taken in spite of their case: a
  // missed pid or bundle would have ended the run earlier with its own message.
  expectFailureLines(
      {
          {"upper-case keys", R"({"PID":7,"BUNDLE":"{T}/none"})",
           "mervane: read config.json: open {T}/none/config.json: no such file or directory\n"},
          {"mixed-case keys", R"({"Pid":7,"bUnDlE":"{T}/none"})",
           "mervane: read config.json: open {T}/none/config.json: no such file or directory\n"},
          {"text after the state, even malformed", "{\"pid\":0} {\"pid\":1} ]]]\xff",
           "mervane: hook state has no container pid\n"},
          {"unknown keys", R"({"pid":0,"rootless":true,"features":{"x":[]}})",
           "mervane: hook state has no container pid\n"},
      },
      dir_.path());
}

// The writer never closes stdin: the hook must finish on the value alone.
TEST_F(HookInput, FinishesWithoutEndOfInput) {
  // A wrong type must be reported before its value is complete: the string in {"pid":"1 never gets
  // its closing quote, and more digits could still follow the lone 1. In {"pid" 1 the key fills
  // columns 2 to 6 and the space column 7, so the 1 found in place of a colon is at column 8.
  expectFailureLines(
      {
          {"complete state", R"({"pid":0})", "mervane: hook state has no container pid\n",
           openStdin()},
          {"state and more text", R"({"pid":1,"bundle":"{T}/none"}   {"pid")",
           "mervane: read config.json: open {T}/none/config.json: no such file or directory\n",
           openStdin()},
          {"top-level null", "null", "mervane: hook state has no container pid\n", openStdin()},
          {"top-level number fails at once", "1",
           "mervane: decode hook state from stdin: top-level value: want an object, got number\n",
           openStdin()},
          {"wrong type fails at once", R"({"pid":"1)",
           "mervane: decode hook state from stdin: pid: want a signed 64-bit integer, got string\n",
           openStdin()},
          {"syntax error fails at once", R"({"pid" 1)",
           "mervane: decode hook state from stdin: syntax error near line 1, column 8\n",
           openStdin()},
      },
      dir_.path());
}

TEST_F(HookInput, ArgumentsAndEnvironmentIgnored) {
  ProcessOptions o;
  // These arguments are passed literally, with "{T}" unexpanded. The expected error names the
  // bundle from the state and is in English, so neither an argument, MERVANE_BUNDLE nor the German
  // locale may have had an effect.
  o.args = {"--help", "create", "{T}/ok"};
  o.env = {"PATH=/nonexistent", "MERVANE_BUNDLE=/tmp", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"};
  expectFailureLines({{"arguments and environment", R"({"pid":1,"bundle":"{T}/none"})",
                       "mervane: read config.json: open {T}/none/config.json: no such file or "
                       "directory\n",
                       o}},
                     dir_.path());
}

// With nobody left to read stderr, the failed write ends the hook by SIGPIPE,
// however the signal was set up when the hook started.
TEST_F(HookInput, SigpipeWhenStderrIsGone) {
  struct SigRow {
    std::string name;
    bool ignore, block;
  };
  // An ignored signal and a blocked one both carry over through execve. Ignored, SIGPIPE would
  // leave the write failing with EPIPE; blocked, it would stay pending. Either way the hook would
  // exit normally unless it undoes that setup itself.
  for (const SigRow& r : std::vector<SigRow>{{"default", false, false},
                                             {"ignored at start", true, false},
                                             {"blocked at start", false, true},
                                             {"ignored and blocked", true, true}}) {
    ProcessOptions o;
    o.stderrReaderGone = true;
    o.ignoreSigpipe = r.ignore;
    o.blockSigpipe = r.block;
    // A zero pid is a short way to make the hook write its error line. expectFailureLines does not
    // fit here, because it demands a normal exit and compares stderr, which nobody reads in this
    // test.
    ProcessResult got = testsupport::runHook(R"({"pid":0})", o);
    ASSERT_FALSE(got.timedOut) << r.name;
    ASSERT_TRUE(got.signaled) << r.name << ": exited with " << got.exitStatus;
    EXPECT_EQ(got.signal, SIGPIPE) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
  }
}

}  // namespace
}  // namespace mervane
