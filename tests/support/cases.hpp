// Tables of cases that more than one suite runs: the native end-to-end tests, and the Wine
// tests of the Windows program.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace stub_vop::testing {

// An argument list that no row matches, and its rendering in the refusal (without the prefix
// and the line feed).
struct Refusal {
  std::vector<std::string> args;
  std::string diagnostic;
};

inline const Refusal kRefusals[] = {
    {{}, "[]"},
    {{"endpoint", "list", "--json"}, R"(["endpoint", "list", "--json"])"},
    {{"say \"hi\"", "C:\\tmp"}, R"(["say \"hi\"", "C:\\tmp"])"},
    {{"it's", "a\tb", "\a", "e\u0301", "\u00a0", "\u4e2d"},
     "[\"it's\", \"a\\tb\", \"\\u{7}\", \"e\\u{301}\", \"\\u{a0}\", \"\u4e2d\"]"},
    {{"api", "--adapter", "mobile", "bind"}, R"(["api", "--adapter", "mobile", "bind"])"},
    {{"api", "--adapter", "mobile", "poll"}, R"(["api", "--adapter", "mobile", "poll"])"},
    {{"send"}, R"(["send"])"},
    {{"endpoint", "digest", "7"}, R"(["endpoint", "digest", "7"])"},
    {{"endpoint", "list", "--json", "--show-all", "x"},
     R"(["endpoint", "list", "--json", "--show-all", "x"])"},
    {{"endpoint", "digest", "7", "--json", "x"}, R"(["endpoint", "digest", "7", "--json", "x"])"},
    {{"endpoint", "digest", "7", "--follow", "--json", "x"},
     R"(["endpoint", "digest", "7", "--follow", "--json", "x"])"},
    {{"endpoint", "digest", "7", "--json", "--after", "5", "x"},
     R"(["endpoint", "digest", "7", "--json", "--after", "5", "x"])"},
    {{"endpoint", "digest", "7", "--json", "--follow"},
     R"(["endpoint", "digest", "7", "--json", "--follow"])"},
    {{"endpoint", "digest", "7", "--after", "5", "--json"},
     R"(["endpoint", "digest", "7", "--after", "5", "--json"])"},
    {{"endpoint", "digest", "star-1", "--follow"},
     R"(["endpoint", "digest", "star-1", "--follow"])"},
    {{"endpoint", "list", "--show-all", "--json"},
     R"(["endpoint", "list", "--show-all", "--json"])"},
    {{"API", "--adapter", "mobile", "seed"}, R"(["API", "--adapter", "mobile", "seed"])"},
    {{"Send", "x"}, R"(["Send", "x"])"},
    {{"send ", "x"}, R"(["send ", "x"])"},
    {{"", "line\nfeed\r"}, R"(["", "line\nfeed\r"])"},
    // Wildcards are words like any other: no C runtime may expand them.
    {{"*", "*.txt"}, R"(["*", "*.txt"])"},
};

// A handshake directory prepared in some way, and whether a poll in it prints the event. Names
// a test must never find created are "elsewhere".
struct MarkerCase {
  std::string name;
  void (*prepare)(const TempDir&);
  bool fires;
  // Wine shows a Unix link as what it leads to, and a dangling one as nothing at all, so a row
  // about a dangling link says nothing about the Windows program there.
  bool under_wine = true;
};

inline const MarkerCase kMarkerCases[] = {
    {"directory as arm marker",
     [](const TempDir& d) { std::filesystem::create_directory(d / "emit-event"); }, true},
    {"link to a file as arm marker",
     [](const TempDir& d) {
       d.write("target", "");
       std::filesystem::create_symlink(d / "target", d / "emit-event");
     },
     true},
    {"dangling link as arm marker",
     [](const TempDir& d) { std::filesystem::create_symlink(d / "missing", d / "emit-event"); },
     false},
    {"directory as record",
     [](const TempDir& d) {
       d.write("emit-event", "");
       std::filesystem::create_directory(d / "event-emitted");
     },
     false},
    {"foreign file as record",
     [](const TempDir& d) {
       d.write("emit-event", "");
       d.write("event-emitted", "not ours");
     },
     false},
    {"dangling link as record is not written through",
     [](const TempDir& d) {
       d.write("emit-event", "");
       std::filesystem::create_symlink(d / "elsewhere", d / "event-emitted");
     },
     false, false},
};

// A fault file for `seed` and how the run answers.
struct FaultCase {
  std::string file;
  int status;
  std::string out;
  std::string err;
};

inline const FaultCase kFaultCases[] = {
    {"", 1, "", ""},
    {"status 0\n", 0, "", ""},
    {"status 255\n", 255, "", ""},
    {"stderr x\nstatus 4\n", 4, "", "x\n"},
    // Another reply with success: a document that does not parse.
    {"status 0\nstdout {\"self\":\n", 0, "{\"self\":\n", ""},
    {"stdout a\nstdout \nstdout\nstderr b\nstderr c\nstatus 7\n", 7, "a\n\n\n", "b\nc\n"},
    {"stdout  two  spaces \\n \"\t\xff\n", 1, " two  spaces \\n \"\t\xff\n", ""},
    {"stdout carriage\rinside\n", 1, "carriage\rinside\n", ""},
    {"stdout crlf\r\nstderr too\r\nstatus 4\r\n", 4, "crlf\n", "too\n"},
    {"# stdout not this\n\n\r\n#status 0\nstdout yes\n", 1, "yes\n", ""},
    {"stdout last line without its line feed", 1, "last line without its line feed\n", ""},
    // A carriage return is dropped from the last line too, with or without its line feed.
    {"status 7\r", 7, "", ""},
    {"stdout hi\r", 1, "hi\n", ""},
    {"delay 0\nstdout d\n", 1, "d\n", ""},
    {"stdout " + std::string(5000, 'L') + "\n", 1, std::string(5000, 'L') + "\n", ""},
    // Exact bytes: no line feed of their own, line ends of any kind, bytes that are not text.
    {"stdout-text no line feed\nstatus 0\n", 0, "no line feed", ""},
    {"stdout-text one\nstdout-bytes DQo=\nstdout-text two\nstdout-bytes DQo=\n", 1,
     "one\r\ntwo\r\n", ""},
    {"stdout a\nstdout-text b\nstdout-text  c \nstdout d\n", 1, "a\nb c d\n", ""},
    {"stdout-bytes /v8A/w==\nstderr-bytes 4oKs\nstderr-text \xff\n", 1,
     std::string("\xfe\xff\x00\xff", 4), "\xe2\x82\xac\xff"},
    {"stdout-text\nstdout-bytes\nstderr-text \nstderr-bytes \nstatus 3\n", 3, "", ""},
    {"stdout-text " + std::string(5000, 'T') + "\n", 1, std::string(5000, 'T'), ""},
    // Cases: the first that holds answers.
    {"when 4 bind\nstatus 5\ncase\nwords 4\nstdout four words\nstatus 6\n", 6, "four words\n", ""},
    {"case\nwhen-glob 4 bi*\nstatus 5\ncase\nwhen-glob 4 s??d\nwhen-glob 2 *adapt*\nstatus 7\n", 7,
     "", ""},
    {"words 5\nstatus 5\ncase\nwhen-glob 4 x*\nstatus 6\n", 0, "SEEDED:stub\n", ""},
};

// A fault file that is a mistake of the test, and the line that says so.
struct WrongFaultFile {
  std::string file;
  int line;  // 0: the file as a whole
  std::string what;

  std::string diagnostic(const std::string& path) const {
    std::string text = "stub-vop: " + path;
    if (line != 0) {
      text += ':';
      text += std::to_string(line);
    }
    text += ": ";
    text += what;
    text += "\n";
    return text;
  }
};

inline const WrongFaultFile kWrongFaultFiles[] = {
    {"exit 1\n", 1,
     "unknown key \"exit\" (the keys are status, stdout, stderr, delay, hang, once, then, times, "
     "reply, signal, when, stdout-text, stderr-text, stdout-bytes, stderr-bytes, case, when-glob, "
     "words, input-contains and on-term)"},
    // Nothing is written before the mistake is found, wherever it stands.
    {"# fine\r\nstdout fine\r\nStatus 1\r\n", 3,
     "unknown key \"Status\" (the keys are status, stdout, stderr, delay, hang, once, then, times, "
     "reply, signal, when, stdout-text, stderr-text, stdout-bytes, stderr-bytes, case, when-glob, "
     "words, input-contains and on-term)"},
    {"status\n", 1, "status takes a decimal number from 0 to 255"},
    {"status -1\n", 1, "status takes a decimal number from 0 to 255, not \"-1\""},
    {"status 1 \n", 1, "status takes a decimal number from 0 to 255, not \"1 \""},
    {"status 256\n", 1, "status 256 is out of range (0 to 255)"},
    {"delay 1.5\n", 1, "delay takes a decimal number from 0 to 86400000, not \"1.5\""},
    {"delay 86400001\n", 1, "delay 86400001 is out of range (0 to 86400000)"},
    {"\n\nhang now\n", 3, "hang takes no value, found \"now\""},
    {"once \n", 1, "once takes no value, found \"\""},
    {"stdout x\n" + std::string(64 * 1024, '#'), 0, "larger than 64 KiB"},
    {"then\nstatus 1\n", 1, "then with no answer before it"},
    {"status 1\nthen\n\nthen\nstatus 2\n", 4, "then with no answer before it"},
    {"status 1\nthen\n# nothing more\n", 2, "then with no answer after it"},
    {"once\nstatus 1\nthen\nstatus 2\n", 1, "once in an answer other than the last"},
    {"hang\nstdout x\nsignal TERM\n", 3,
     "hang and signal in one answer: a run either hangs or ends by a signal"},
    {"signal SIGTERM\n", 1,
     "signal takes one of HUP, INT, QUIT, ILL, ABRT, BUS, FPE, KILL, USR1, SEGV, USR2, PIPE, ALRM "
     "and TERM, not \"SIGTERM\""},
    {"when 0 api\n", 1, "when 0 is out of range (1 to 1000000)"},
    {"when 2\n", 1,
     "when takes a word's number from 1 to 1000000, one space and a text, not \"2\""},
    {"times 0\n", 1, "times 0 is out of range (1 to 1000000)"},
    {"times 2\nstatus 1\ntimes 3\n", 3, "times given twice in one answer"},
    {"status 3\nstdout x\nstatus 4\n", 3, "status given twice in one answer"},
    {"signal TERM\nthen\nsignal INT\nsignal KILL\n", 4, "signal given twice in one answer"},
    {"when 2 x\xffy\nstatus 1\n", 1,
     "when 2 takes a text that a word can be (UTF-8 without NUL), not \"x\\xffy\""},
    {std::string("when 1 a\0\n", 10), 1,
     "when 1 takes a text that a word can be (UTF-8 without NUL), not \"a\\0\""},
    {"stdout-text fine\nstdout-bytes aGk\n", 2,
     "stdout-bytes takes bytes in base64 (A-Z, a-z, 0-9, + and /, padded with =), not \"aGk\""},
    {"stderr-bytes aGl=\n", 1,
     "stderr-bytes takes bytes in base64 (A-Z, a-z, 0-9, + and /, padded with =), not \"aGl=\""},
    {"when 1 api\ncase\n# nothing\n", 2, "case with nothing in it"},
    {"status 1\ncase\nwhen 1 api\n", 2,
     "case that no run reaches: a case above it has no condition"},
    {"words 2\nstatus 1\ncase\nwords 4\nstatus 2\nwords 4\n", 6, "words given twice in one case"},
    {"words 4\nwhen 5 x\n", 2, "when 5 can never hold: its case has words 4"},
    {"when-glob 6 *\nwords 4\n", 2, "words 4 can never hold: its case asks for word 6"},
    {"when-glob 4\n", 1,
     "when-glob takes a word's number from 1 to 1000000, one space and a text, not \"4\""},
    {"when-glob 4 s\xff*\n", 1,
     "when-glob 4 takes a text that a word can be (UTF-8 without NUL), not \"s\\xff*\""},
    {"status 1\nwhen-glob 2 *a" + std::string(255, '?') + "b*\n", 2,
     "when-glob 2 has 257 bytes in stretches between two * with a ? inside, more than 256: each "
     "is tried at every place of the word (a * in place of such a ? costs nothing)"},
    {"when 1 api\nstatus 1\ncase\ninput-contains yes\n", 4,
     "input-contains is for send only, the one command that takes input"},
    {"hang\non-term kill\n", 2,
     "on-term takes ignore, status N (N from 0 to 255), stdout TEXT or stderr TEXT, not \"kill\""},
    {"on-term status 300\nhang\n", 1, "on-term status 300 is out of range (0 to 255)"},
    {"on-term ignore\non-term status 3\n", 2,
     "on-term status 3: a second on-term ignore or status in one answer"},
    {"hang\non-term stderr bye\n", 2,
     "on-term stderr without on-term status in its answer: only an answer that ends with a "
     "status on a termination request writes lines then"},
};

// What one run answered.
struct Answered {
  int status;  // meaningless when `signal` is set
  std::string out;
  std::string err;
  int signal = 0;          // the signal that ended it on POSIX systems, or 0
  int windows_status = 0;  // for a signal: the status the Windows program ends with, as Wine
                           // hands it on (its low byte)
};

// A fault file for `seed` and how the runs after one another answer, from the first.
struct AnswersInTurn {
  std::string name;
  std::string file;
  std::vector<Answered> runs;
};

inline const std::string kSeeded = "SEEDED:stub\n";

// A fault file of `count` answers in turn, each printing its own number and ending with
// status 3, so that which run had which answer shows in its output.
inline std::string numbered_answers(std::size_t count) {
  std::string file;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i != 1) file += "then\n";
    file += "stdout " + std::to_string(i) + "\nstatus 3\n";
  }
  return file;
}

inline const AnswersInTurn kAnswersInTurn[] = {
    {"fail twice, then answer normally for ever",
     "status 1\nstdout a\nthen\nstatus 2\nthen\nreply\n",
     {{1, "a\n", ""}, {2, "", ""}, {0, kSeeded, ""}, {0, kSeeded, ""}}},
    {"an answer repeated, then a reply with a status",
     "times 2\nstderr busy\nstatus 75\nthen\nreply\nstatus 3\n",
     {{75, "", "busy\n"}, {75, "", "busy\n"}, {3, kSeeded, ""}, {3, kSeeded, ""}}},
    {"the last answer once, then no file",
     "status 9\nthen\nonce\nstdout taken\nstatus 4\n",
     {{9, "", ""}, {4, "taken\n", ""}, {0, kSeeded, ""}, {0, kSeeded, ""}}},
    {"lines before the reply",
     "stdout before\nstderr to the side\nreply\n",
     {{0, "before\n" + kSeeded, "to the side\n"}}},
    {"a crash after a line", "stdout dying\nsignal SEGV\n", {{0, "dying\n", "", 11, 5}}},
    {"killed after the reply", "reply\nsignal KILL\n", {{0, kSeeded, "", 9, 1}}},
    {"aborted, then interrupted",
     "signal ABRT\nthen\nsignal INT\n",
     {{0, "", "", 6, 3}, {0, "", "", 2, 0x3a}}},
    {"every when holds", "when 1 api\nstatus 7\nwhen 4 seed\n", {{7, "", ""}}},
    {"a when that does not hold",
     "status 7\nwhen 4 bind\nthen\nstatus 8\n",
     {{0, kSeeded, ""}, {0, kSeeded, ""}}},
    {"cases, each with its own turns",
     "when 4 bind\nstatus 1\ncase\nwords 4\nstatus 2\nthen\nstatus 3\ncase\nstatus 4\n",
     {{2, "", ""}, {3, "", ""}, {3, "", ""}}},
    {"a case used once, then no file",
     "when 4 seed\nonce\nstdout-text once\nstatus 5\ncase\nwhen 4 bind\nstatus 6\n",
     {{5, "once", ""}, {0, kSeeded, ""}}},
};

// What can be where the count of a fault file's answers belongs that the program did not make
// there, once a run has taken the first of a fault file's two answers, and the reason the
// refusal gives. `count` is the count file.
struct CountState {
  std::string name;
  void (*prepare)(const TempDir& dir, const std::filesystem::path& count);
  bool in_directory;  // the refusal names .stub-vop rather than the count file
  std::string reason;
  bool on_windows;  // made the same way for the Windows program (not links or fifos)
};

inline const CountState kCountStates[] = {
    {".stub-vop is a file",
     [](const TempDir& d, const std::filesystem::path&) {
       std::filesystem::remove_all(d / ".stub-vop");
       d.write(".stub-vop", "mine\n");
     },
     true, "not a directory", true},
    {".stub-vop is a link to a directory",
     [](const TempDir& d, const std::filesystem::path&) {
       std::filesystem::remove_all(d / ".stub-vop");
       std::filesystem::create_directory(d / "elsewhere");
       std::filesystem::create_directory_symlink(d / "elsewhere", d / ".stub-vop");
     },
     true, "a link, which is never followed", false},
    {"the count is a link to a file",
     [](const TempDir& d, const std::filesystem::path& count) {
       d.write("target", "");
       std::filesystem::remove(count);
       std::filesystem::create_symlink(d / "target", count);
     },
     false, "a link, which is never followed", false},
    {"the count is a dangling link",
     [](const TempDir& d, const std::filesystem::path& count) {
       std::filesystem::remove(count);
       std::filesystem::create_symlink(d / "missing", count);
     },
     false, "a link, which is never followed", false},
    {"the count is a fifo",
     [](const TempDir&, const std::filesystem::path& count) {
       std::filesystem::remove(count);
       ASSERT_EQ(mkfifo(count.c_str(), 0600), 0);
     },
     false, "not a regular file", false},
    {"the count is a directory",
     [](const TempDir&, const std::filesystem::path& count) {
       std::filesystem::remove(count);
       std::filesystem::create_directory(count);
     },
     false, "not a regular file", true},
    {"the count has a second name",
     [](const TempDir& d, const std::filesystem::path& count) {
       std::filesystem::create_hard_link(count, d / "other");
     },
     false, "the file has other names (hard links)", true},
    {"the count is past the answers",
     [](const TempDir&, const std::filesystem::path& count) {
       std::ofstream(count, std::ios::app) << "11";
     },
     false, "it counts more answers than the fault file has", true},
};

}  // namespace stub_vop::testing
