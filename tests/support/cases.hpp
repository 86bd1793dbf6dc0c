// Tables of cases that more than one suite runs: the native end-to-end tests, and the Wine
// tests of the Windows program.
#pragma once

#include <filesystem>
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

}  // namespace stub_vop::testing
