// A Windows program for the Wine cases: it starts a program on the console it runs on, and once
// the file the test names is there, sends it a console control event with
// GenerateConsoleCtrlEvent, as a client on that console does:
//
//   console-ctrl-event c|break own-group|shared-group <wait ms> <ready file> <program> [<word>...]
//
// own-group: the program is started in a process group of its own, as a client that means to
// stop it later starts it (Python's CREATE_NEW_PROCESS_GROUP), and the event goes to that group.
// shared-group: the program is in the sender's group, and the event goes to every process of
// that group on the console (group 0), as Ctrl+C typed at the console does; the sender keeps
// itself alive with a handler of its own.
//
// It prints one line once the program has ended, or has been ended: "sent:ended:N" (the
// program's exit code), "sent:still-running" (it was still there <wait ms> after the event, and
// was then terminated), or "not-sent:error:N" (GetLastError after the call). Nothing is printed
// while the program runs, so that its own lines on the console come whole; and no spaces, which
// a console on a terminal may draw as moves of the cursor.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 6 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "break") != 0) ||
      (std::strcmp(argv[2], "own-group") != 0 && std::strcmp(argv[2], "shared-group") != 0)) {
    std::fprintf(stderr,
                 "usage: console-ctrl-event c|break own-group|shared-group <wait ms> <ready file> "
                 "<program> [<word>...]\n");
    return 2;
  }
  const DWORD event = std::strcmp(argv[1], "c") == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  const bool own_group = std::strcmp(argv[2], "own-group") == 0;
  const DWORD wait = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  const char* ready = argv[4];
  std::string command;
  for (int i = 5; i < argc; ++i) {
    if (i != 5) command += ' ';
    command += '"';
    command += argv[i];
    command += '"';
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that would be inherited, and the
  // program would start with Ctrl+C turned off.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                      own_group ? CREATE_NEW_PROCESS_GROUP : 0, nullptr, nullptr, &startup,
                      &started)) {
    std::printf("not-started:error:%lu\n", GetLastError());
    return 1;
  }
  // The test makes the file once the program has shown that it waits.
  for (int i = 0; i < 3000 && GetFileAttributesA(ready) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(20);
  }
  // A group's id is the id of the process that leads it.
  const BOOL sent = GenerateConsoleCtrlEvent(event, own_group ? started.dwProcessId : 0);
  const DWORD error = sent ? 0 : GetLastError();
  const bool ended = WaitForSingleObject(started.hProcess, sent ? wait : 0) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  if (!sent) {
    std::printf("not-sent:error:%lu\n", error);
  } else if (ended) {
    std::printf("sent:ended:%lu\n", code);
  } else {
    std::printf("sent:still-running\n");
  }
  return 0;
}
