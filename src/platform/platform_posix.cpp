// The platform interface on every POSIX system, written against POSIX alone. What Linux has
// beyond it is in linux_extras.cpp, and each use of it here has the portable way beside it,
// which macOS takes and the linux-portable build takes on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>  // _NSGetExecutablePath
#include <sys/random.h>   // getentropy
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/linux_extras.hpp"
#include "platform/platform.hpp"
#include "platform/retry.hpp"
#include "platform/scratch.hpp"
#include "text/utf8.hpp"

// A program declares the environment itself: POSIX leaves it out of every header, and macOS
// keeps it out of <unistd.h>.
extern char** environ;

// The time of a file's last write: POSIX.1-2008 names it st_mtim, macOS st_mtimespec.
#ifdef __APPLE__
#define STUB_VOP_MODIFIED st_mtimespec
#else
#define STUB_VOP_MODIFIED st_mtim
#endif

namespace stub_vop::platform {
namespace {

// Standard descriptors that were closed at start and could not be given /dev/null: the
// stream does not exist, so EBADF on it is the invalid-handle error. On any other descriptor
// EBADF means it is open but not for this direction, which is a real failure.
bool missing_stream[3] = {false, false, false};

using Outcome = Result::Outcome;

// A step that failed, with the system's code for it: `outcome` where the code is `expected`
// (the outcome that a caller decides on), else failed. Out of line, as each failure is one
// call: errno is one call itself.
[[gnu::noinline]] Result failure(const char* step, int expected = 0,
                                 Outcome outcome = Outcome::failed) {
  const int code = errno;
  return {code == expected ? outcome : Outcome::failed, code, step};
}

// What one read or write of a standard stream did: its count into `count`.
Result transferred(int fd, ssize_t result, const char* step, std::size_t& count) {
  count = result >= 0 ? static_cast<std::size_t>(result) : 0;
  if (result >= 0) return {};
  return failure(step, missing_stream[fd] ? EBADF : 0, Outcome::absent);
}

// A descriptor left non-blocking by whoever shares it (or a socket with a timeout) is waited on
// until it is ready, instead of taking "try again" for an end or a failure.
bool wait_until_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  return retry_interrupted([&] { return ::poll(&entry, 1, -1); }) > 0;
}

// strerror_r comes in two forms: the GNU one (glibc) returns the text, which may or may not
// live in the buffer; the POSIX one (musl and others) returns a status and fills the buffer.
[[maybe_unused]] const char* error_text(const char* returned, const char*) {
  return returned;
}
[[maybe_unused]] const char* error_text(int, const char* buffer) {
  return buffer;
}

bool is_try_again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// What a termination request does, once a run has asked for it (handle_termination): the
// handler ends the run at once while it waits, and otherwise leaves the request for the next
// wait, so that the end never cuts into a line being written. The end comes within the bound
// all the same: a write that holds the run past it (a reader that reads only once the run has
// ended) is given up, its stream takes nothing more, and the end comes at once; an end whose
// own writes hold it past the bound again is ended by the overdue one.
Termination termination{};
volatile sig_atomic_t waiting_now = 0;
volatile sig_atomic_t asked_to_end = 0;
volatile sig_atomic_t end_begun = 0;
// The standard stream that a write is under way on (1 or 2, else 0), and those that still take
// writes, one bit each. Every write reads and sets them, so they lie among the initialized data
// (the bits of the two streams are not 0), on a page that every run touches anyway.
struct Writing {
  volatile sig_atomic_t stream;
  volatile sig_atomic_t taking;
};
constinit Writing writing{0, 1 << 1 | 1 << 2};

// What the bound on waiting does (limit_waiting): once it has passed, the run ends by it as
// it waits, unless a request came first, whose end then comes instead.
void (*ending_past_limit)() = nullptr;
volatile sig_atomic_t past_limit = 0;
volatile sig_atomic_t limit_end_begun = 0;

// The process has one timer (ITIMER_REAL, which alarm() sets too) and one signal for it,
// SIGALRM, and both bounds need it: the requested end's and the one on waiting. Each is a
// time on the monotonic clock, in microseconds, 0 while it is not set; the timer is always set
// for the nearer one, so that setting either never loses the other, and its one handler does
// what has come due. They are written with the timer's signal held off, so that its handler
// never reads half of one.
constexpr std::int64_t kEndBoundMicroseconds = 1'000'000;
volatile std::int64_t end_due = 0;
volatile std::int64_t limit_due = 0;

// Holds the timer's signal off for as long as it lasts.
class TimerHeldOff {
 public:
  TimerHeldOff() {
    sigset_t timer;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    (void)sigprocmask(SIG_BLOCK, &timer, &before_);
  }
  ~TimerHeldOff() { (void)sigprocmask(SIG_SETMASK, &before_, nullptr); }
  TimerHeldOff(const TimerHeldOff&) = delete;
  TimerHeldOff& operator=(const TimerHeldOff&) = delete;

 private:
  sigset_t before_;
};

std::int64_t monotonic_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Sets the timer for the nearer of the two times, or stops it when neither is set. Called from
// the handlers too: clock_gettime is safe there, and setitimer is a system call of its own on
// every system the program supports.
void set_timer() {
  const std::int64_t end_at = end_due;
  const std::int64_t limit_at = limit_due;
  const std::int64_t due =
      end_at == 0 ? limit_at : (limit_at == 0 ? end_at : std::min(end_at, limit_at));
  itimerval timer{};
  if (due != 0) {
    const std::int64_t left = std::max<std::int64_t>(due - monotonic_microseconds(), 1);
    timer.it_value.tv_sec = static_cast<time_t>(left / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1'000'000);
  }
  (void)setitimer(ITIMER_REAL, &timer, nullptr);
}

void begin_end() {
  end_begun = 1;
  termination.end();
}

void begin_limit_end() {
  limit_end_begun = 1;
  ending_past_limit();
}

void on_termination_request(int) {
  // The run is ending by the bound on waiting already.
  if (limit_end_begun) return;
  if (!asked_to_end) {
    asked_to_end = 1;
    const TimerHeldOff held_off;
    end_due = monotonic_microseconds() + kEndBoundMicroseconds;
    set_timer();
  }
  if (waiting_now && !end_begun) begin_end();
}

// The timer's one handler. It comes again (SA_NODEFER) while the end that it began writes; the
// timer has rung and is not set again until it sets it, so nothing comes in between.
void on_timer(int) {
  const std::int64_t now = monotonic_microseconds();
  const std::int64_t end_at = end_due;
  const std::int64_t limit_at = limit_due;
  if (end_at != 0 && now >= end_at) {
    // The requested end's bound: the held write is given up and the end begins, or the end
    // that began is held itself and the overdue one comes in its place.
    if (end_begun) termination.overdue();
    if (writing.stream != 0) writing.taking = writing.taking & ~(1 << writing.stream);
    end_due = now + kEndBoundMicroseconds;
    set_timer();
    begin_end();
    return;
  }
  if (limit_at != 0 && now >= limit_at) {
    limit_due = 0;
    past_limit = 1;
    // The requested end's bound, if it is set, stays set.
    set_timer();
    // A request that came first ends the run by its own end, under way or at the next wait.
    if (waiting_now && !asked_to_end) begin_limit_end();
    return;
  }
  // Early for either: set again for what is left.
  set_timer();
}

// Installs the timer's handler, once, for whichever bound needs it first.
void handle_timer() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = on_timer;
  // It may come again while the end it began writes; a write that it interrupts and returns
  // from goes on. No termination request comes in between.
  action.sa_flags = SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGHUP);
  (void)sigaction(SIGALRM, &action, nullptr);
  sigset_t timer;
  sigemptyset(&timer);
  sigaddset(&timer, SIGALRM);
  (void)sigprocmask(SIG_UNBLOCK, &timer, nullptr);
}

// Marks a wait (a sleep, a read of the input) for the handlers, for as long as it lasts.
class Waiting {
 public:
  Waiting() {
    if (termination.end == nullptr && ending_past_limit == nullptr) return;
    waiting_now = 1;
    // A request that came while the run wrote ends it now, before it waits; so does a bound on
    // waiting that passed meanwhile, when no request came first.
    if (asked_to_end && !end_begun) begin_end();
    if (past_limit && !asked_to_end && !limit_end_begun) begin_limit_end();
  }
  ~Waiting() { waiting_now = 0; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

}  // namespace

void start_process() {
  // A vanished reader and a write beyond the file-size limit must fail the write, so that the
  // failure is reported, rather than end the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // A closed standard descriptor would be handed out by the next open(), and whatever was
  // written to that stream would land in the file instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDWR);
      bool placed = opened == fd;
      if (opened >= 0 && opened != fd) {
        const File stand_in(opened);
        placed = dup2(opened, fd) == fd;
      }
      missing_stream[fd] = !placed;
    }
  }
}

Result write_stream(Stream stream, const char* bytes, std::size_t size, std::size_t& written) {
  // Linux takes at most this much per call anyway; staying below SSIZE_MAX keeps it portable.
  size = std::min<std::size_t>(size, 0x7ffff000);
  const int fd = stream == Stream::output ? 1 : 2;
  // Given up by an end that it held past its bound: whatever it did not take is let go.
  if ((writing.taking & 1 << fd) == 0) {
    written = 0;
    return Result::failure(EAGAIN, "write");
  }
  writing.stream = fd;
  for (;;) {
    const ssize_t result = retry_interrupted([&] { return ::write(fd, bytes, size); });
    if (result < 0 && is_try_again(errno) && wait_until_ready(fd, POLLOUT)) continue;
    writing.stream = 0;
    return transferred(fd, result, "write", written);
  }
}

Result read_input(char* bytes, std::size_t size, std::size_t& got) {
  const Waiting waiting;
  for (;;) {
    const ssize_t result = retry_interrupted([&] { return ::read(0, bytes, size); });
    if (result < 0 && is_try_again(errno) && wait_until_ready(0, POLLIN)) continue;
    return transferred(0, result, "read", got);
  }
}

bool input_ready() {
  pollfd entry{0, POLLIN, 0};
  return retry_interrupted([&] { return ::poll(&entry, 1, 0); }) != 0;
}

namespace {

// The ways of waiting, best first. A sandbox may refuse one of them; the next is tried, and a
// way that failed is not tried again in this process.
enum class Waiter { clock, nanosleep, poll, select, none };
Waiter waiter = linux_extras::kHad ? Waiter::clock : Waiter::nanosleep;

// Waits for at most `remaining`, leaving in it what is left. 0 when the time is up, EINTR when
// interrupted, another error when this way of waiting does not work here.
int wait_once(Waiter way, timespec& remaining) {
  switch (way) {
    case Waiter::clock:
      return linux_extras::sleep_monotonic(remaining);
    case Waiter::nanosleep:
      return ::nanosleep(&remaining, &remaining) == 0 ? 0 : errno;
    case Waiter::poll:
    case Waiter::select: {
      // Whole milliseconds, rounded up, at most a day per wait; the rest is left for the next.
      constexpr time_t kDay = 24 * 60 * 60;
      const time_t seconds = std::min(remaining.tv_sec, kDay);
      const long long milliseconds = seconds * 1000LL + (remaining.tv_nsec + 999'999) / 1'000'000;
      int result;
      if (way == Waiter::poll) {
        result = ::poll(nullptr, 0, static_cast<int>(milliseconds)) < 0 ? errno : 0;
      } else {
        timeval interval{static_cast<time_t>(milliseconds / 1000),
                         static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
        result = ::select(0, nullptr, nullptr, nullptr, &interval) < 0 ? errno : 0;
      }
      // An interrupted wait starts over for the whole piece: without a clock there is no
      // knowing how much of it passed, and waiting too long is the safe side.
      if (result == 0) {
        remaining.tv_sec -= seconds;
        if (remaining.tv_sec == 0) remaining.tv_nsec = 0;
        if (remaining.tv_sec != 0 || remaining.tv_nsec != 0) return EINTR;
      }
      return result;
    }
    case Waiter::none:
      break;
  }
  return ENOSYS;
}

}  // namespace

void pause_thread(Duration duration) {
  const Waiting waiting;
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(LONG_MAX);
  timespec remaining{static_cast<time_t>(std::min(duration.seconds, kLongest)),
                     static_cast<long>(duration.nanoseconds)};
  for (;;) {
    while (waiter != Waiter::none) {
      const int result = wait_once(waiter, remaining);
      if (result == 0) break;
      // Interrupted: sleep on for what is left.
      if (result == EINTR) continue;
      waiter = static_cast<Waiter>(static_cast<int>(waiter) + 1);
    }
    // Nothing can wait here. Returning would make every caller's loop spin, so block for good
    // instead: the process still ends when it is killed.
    if (waiter == Waiter::none) {
      for (;;) pause();
    }
    // Durations beyond what a timespec holds last longer than any process, so keep waiting.
    if (duration.seconds < kLongest) return;
    remaining = {static_cast<time_t>(kLongest), 0};
  }
}

void exit_process(int status) {
  _exit(status);
}

void end_by_signal(Signal signal) {
  constexpr int kNumbers[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,  SIGFPE,
                              SIGKILL, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM};
  const int number = kNumbers[static_cast<int>(signal)];
  // A test that makes a run crash wants the signal, not a core file in its directory or a
  // crash reporter's.
  const rlimit no_core{0, 0};
  (void)setrlimit(RLIMIT_CORE, &no_core);
  linux_extras::refuse_core();
  // The default action, whatever start_process or the parent set up, and never held off.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  (void)sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)kill(getpid(), number);
  // Not reached where signals work; elsewhere, the status a shell gives a killed command.
  _exit(128 + number);
}

std::size_t describe_error(int code, std::span<char> out) {
  if (out.empty()) return 0;
  char message[256] = "";
  const char* text = error_text(strerror_r(code, message, sizeof(message)), message);
  const std::size_t length = std::min(std::strlen(text), out.size());
  std::memcpy(out.data(), text, length);
  return length;
}

EnvironmentValue look_up_environment(const char* name) {
  // Every run reads the environment, and an environment can be long: the first byte turns
  // nearly every entry away at once, and the rest is compared byte by byte up to the name's
  // end, with no call into the C library and without counting the name's length.
  const char first = name[0];
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    // An empty name matches nothing, not even an empty entry.
    if (text[0] != first || first == '\0') continue;
    std::size_t at = 1;
    while (name[at] != '\0' && text[at] == name[at]) ++at;
    if (name[at] != '\0' || text[at] != '=') continue;
    const std::string_view value(text + at + 1);
    return {
        is_valid_utf8(value) ? EnvironmentValue::State::text : EnvironmentValue::State::not_text,
        value};
  }
  return {};
}

Result working_directory(std::span<char> out, std::string_view& directory) {
#if STUB_VOP_LINUX_EXTRAS
  const long length = linux_extras::working_directory(out.data(), out.size());
  if (length < 0) return failure("getcwd");
  directory = std::string_view(out.data(), static_cast<std::size_t>(length));
#else
  // Elsewhere the C library asks; a musl program then carries its heap allocator, which
  // getcwd uses when it is given no room.
  if (getcwd(out.data(), out.size()) == nullptr) return failure("getcwd");
  directory = std::string_view(out.data());
#endif
  return {};
}

Result find_path(const char* path) {
  struct stat info;
  // Most runs find nothing: the code is taken here, without another call.
  if (stat(path, &info) != 0) return Result::failure(errno, "stat");
  return {};
}

// Out of line, as every owner's end is one call.
[[gnu::noinline]] Result File::close_native(Native native) {
  // A close that a signal interrupted has let go of the descriptor all the same (Linux, and
  // what POSIX allows): closing it again could close another's.
  if (::close(static_cast<int>(native)) != 0 && errno != EINTR) return failure("close");
  return {};
}

// The close of the file lets go of its lock: lock_for_append leaves nothing to let go before.
void AppendLock::unlock(File::Native) {}

namespace {

// One write to a file of the program's own (never a standard stream, so every error is a
// failure).
Result write_descriptor(void* fd, const char* bytes, std::size_t size, std::size_t& written) {
  const int descriptor = *static_cast<int*>(fd);
  const ssize_t result = retry_interrupted([&] { return ::write(descriptor, bytes, size); });
  written = result >= 0 ? static_cast<std::size_t>(result) : 0;
  if (result < 0) return failure("write");
  return {};
}

int descriptor_of(const File& file) {
  return static_cast<int>(file.native());
}

// What a link that gave `error` did.
Result linked(int error, const char* step) {
  if (error == 0) return {};
  if (error == EEXIST) return {Outcome::exists, error, step};
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
    return {Outcome::unsupported, error, step};
  }
  return Result::failure(error, step);
}

// A directory as a path to open: the current directory for an empty one.
const char* directory_path(std::string_view directory, char* storage, std::size_t capacity) {
  if (directory.empty()) return ".";
  if (directory.size() >= capacity) return nullptr;
  std::memcpy(storage, directory.data(), directory.size());
  storage[directory.size()] = '\0';
  return storage;
}

// A directory's path while one of the directory steps below works on it is formed in the
// scratch buffer of that use.
constexpr std::size_t kDirectoryRoom = kMaxPath;
static_assert(scratch::region(scratch::Use::directory_path).size >= kDirectoryRoom);

}  // namespace

[[gnu::noinline]] Result create_file(const char* path, File& out) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd < 0) return failure("open", EEXIST, Outcome::exists);
  out = File(fd);
  return {};
}

void remove_temporary_name(const char* path) {
  (void)unlink(path);
}

void Temporary::discard() {
  if (path != nullptr) remove_temporary_name(path);
  path = nullptr;
  (void)file.close();
}

Result open_unnamed_temporary(std::string_view directory, Temporary& out) {
  // POSIX has no files without a name: the named temporary is the way everywhere else.
  if (!linux_extras::kHad) return {Outcome::unsupported, 0, "open"};
  const scratch::Lease storage(scratch::Use::directory_path);
  const char* path = directory_path(directory, storage.data(), kDirectoryRoom);
  if (path == nullptr) return Result::failure(ENAMETOOLONG, "open");
  const int fd = linux_extras::open_unnamed(path);
  if (fd < 0) return failure("open", EOPNOTSUPP, Outcome::unsupported);
  out.file = File(fd);
  out.path = nullptr;
  return {};
}

Result create_temporary(const char* path, Sharing, Temporary& out) {
  if (const Result made = create_file(path, out.file); !made.ok()) return made;
  out.path = path;
  return {};
}

Result hold_file(const File& file) {
  if (retry_interrupted([&] { return flock(descriptor_of(file), LOCK_EX | LOCK_NB); }) != 0) {
    return failure("flock");
  }
  return {};
}

Result link_temporary(const Temporary& temporary, const char* path) {
  if (temporary.path != nullptr) return linked(link(temporary.path, path) == 0 ? 0 : errno, "link");
  // Only an unnamed temporary has no path, and only the Linux extras make one.
  const int error = linux_extras::link_unnamed(descriptor_of(temporary.file), path);
  if (error == ENOENT) return {Outcome::unsupported, error, "linkat"};
  return linked(error, "linkat");
}

Result rename_temporary(Temporary& temporary, const char* path) {
  if (rename(temporary.path, path) != 0) return failure("rename");
  temporary.path = path;
  return {};
}

Result rename_without_replacing(const char*, const char*) {
  return {Outcome::unsupported, 0, "rename"};
}

Result remove_file(const char* path) {
  if (unlink(path) != 0) return failure("unlink");
  return {};
}

void list_directory(std::string_view directory, void (*see)(void*, std::string_view),
                    void* context) {
  const scratch::Lease storage(scratch::Use::directory_path);
  const char* path = directory_path(directory, storage.data(), kDirectoryRoom);
  if (path == nullptr) return;
  File listed(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.is_open()) return;
#if STUB_VOP_LINUX_EXTRAS
  // The kernel's records, read into a buffer of the program's own: the C library's directory
  // streams would bring its whole heap into the program for this one rare path.
  (void)linux_extras::list_entries(descriptor_of(listed), see, context);
#else
  // Every POSIX system's directory stream, which takes the descriptor over.
  if (DIR* listing = fdopendir(descriptor_of(listed))) {
    (void)listed.release();
    while (const dirent* entry = readdir(listing)) see(context, entry->d_name);
    closedir(listing);
  }
#endif
}

void remove_unless_held(const char* path) {
  // A live run holds a lock on its temporary for as long as it runs, so a file whose lock can
  // be taken is no live run's.
  const File file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.is_open()) return;
  struct stat info;
  if (fstat(descriptor_of(file), &info) == 0 && S_ISREG(info.st_mode) &&
      retry_interrupted([&] { return flock(descriptor_of(file), LOCK_EX | LOCK_NB); }) == 0) {
    unlink(path);
  }
}

Result open_for_append(const char* path, File& out) {
  // Opening a fifo for writing wakes a reader that waits on it, even if nothing is written:
  // only a regular file is opened at all. The checks after opening catch an entry that was
  // swapped in between.
  struct stat info;
  if (fstatat(AT_FDCWD, path, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Most runs have no log: this is all they do here, without another call.
    const int error = errno;
    return {error == ENOENT ? Outcome::absent : Outcome::failed, error, "fstatat"};
  }
  if (!S_ISREG(info.st_mode)) return {Outcome::absent, 0, "fstatat"};
  // O_NONBLOCK: opening a fifo must not wait for a reader. Read access lets the append look
  // at the log's last byte; a log that may only be written is still appended to.
  constexpr int kFlags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  File file(open(path, O_RDWR | kFlags));
  if (!file.is_open() && errno == EACCES) file = File(open(path, O_WRONLY | kFlags));
  if (!file.is_open()) return failure("open");
  if (fstat(descriptor_of(file), &info) != 0) return failure("fstat");
  if (!S_ISREG(info.st_mode)) return {Outcome::absent, 0, "fstat"};
  out = std::move(file);
  return {};
}

Result lock_for_append(const File& file, AppendLock&) {
  if (retry_interrupted([&] { return flock(descriptor_of(file), LOCK_EX); }) != 0) {
    return failure("flock");
  }
  return {};
}

Result last_byte(const File& file, char& last) {
  const int fd = descriptor_of(file);
  // The end as it is now, under the lock; a seek is the cheapest way to learn it.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0 && pread(fd, &last, 1, size - 1) == 1) return {};
  return {Outcome::absent, 0, "pread"};
}

namespace {

std::uint64_t identity_of(const struct stat& info) {
  std::uint64_t value = 0;
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size),
        static_cast<std::uint64_t>(info.STUB_VOP_MODIFIED.tv_sec),
        static_cast<std::uint64_t>(info.STUB_VOP_MODIFIED.tv_nsec)}) {
    value = mix_identity(value, part);
  }
  return value;
}

// Reads the opened file into `out` when it is a regular file (else it is absent).
Result read_opened(const File& file, std::span<char> out, FileRead& read) {
  const int fd = descriptor_of(file);
  struct stat info;
  // Something is there, which the caller must hear of when it cannot be looked at.
  if (retry_interrupted([&] { return fstat(fd, &info); }) != 0) return failure("fstat");
  if (!S_ISREG(info.st_mode)) return {Outcome::absent, 0, "fstat"};
  std::size_t size = 0;
  while (size < out.size()) {
    const ssize_t got =
        retry_interrupted([&] { return ::read(fd, out.data() + size, out.size() - size); });
    if (got < 0) return failure("read");
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  read = {size, identity_of(info)};
  return {};
}

// Writes the path of the file `name` beside the program into `out`, NUL-terminated; false
// where the system does not tell the program's path, or it does not fit.
bool path_beside_program(std::string_view name, std::span<char> out) {
  const char* own = linux_extras::started_path();
#ifdef __APPLE__
  // The path the program was started by, as the loader keeps it; it fits in the room given,
  // or the call says how much it needs.
  std::uint32_t size = static_cast<std::uint32_t>(out.size());
  if (_NSGetExecutablePath(out.data(), &size) != 0) return false;
  own = out.data();
#endif
  // Elsewhere no POSIX call tells it (the first argument is whatever the caller chose).
  if (own == nullptr) return false;
  // The name takes the place of the program's. Most runs have no such file, and this is all
  // they do beyond one look: the path's length is counted a word at a time, and its directory's
  // end is found from its end, past the program's short name alone.
  const std::size_t length = std::strlen(own);
  std::size_t kept = length;
  while (kept > 0 && own[kept - 1] != '/') --kept;
  if (kept + name.size() >= out.size()) return false;
  if (own != out.data()) std::memcpy(out.data(), own, kept);
  std::memcpy(out.data() + kept, name.data(), name.size());
  out[kept + name.size()] = '\0';
  return true;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens a file to read, as read_opened takes it: nothing there is absent. Inline: a run that
// has nothing beside the program makes this one failed call and no other.
[[gnu::always_inline]] inline Result open_to_read(const char* path, File& out) {
  out = File(retry_interrupted([&] { return open(path, kReadFlags); }));
  if (out.is_open()) return {};
  // Gone in between, or a file that is there but may not be read (no permission, no
  // descriptor left), which the caller must hear of.
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return {Outcome::absent, error, "open"};
  return Result::failure(error, "open");
}

}  // namespace

Result read_regular_file(const char* path, std::span<char> out, FileRead& read) {
  // The check before the open keeps fifos and devices unopened; the one after it catches an
  // entry replaced in between. Without a file this is the one failed call of the lookup.
  struct stat info;
  if (retry_interrupted([&] { return stat(path, &info); }) != 0) {
    // Nothing there, and nothing that a link could lead to: a dangling link, a loop of links, a
    // path through a file. Any other failure (no permission to search a directory on the way,
    // an I/O error) may hide a file, which the caller must hear of.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP)
      return {Outcome::absent, error, "stat"};
    return Result::failure(error, "stat");
  }
  if (!S_ISREG(info.st_mode)) return {Outcome::absent, 0, "stat"};
  File file;
  if (const Result opened = open_to_read(path, file); !opened.ok()) return opened;
  return read_opened(file, out, read);
}

Result read_beside_program(std::string_view name, std::span<char> out, FileRead& read) {
  char path[kMaxBesidePath];
  if (!path_beside_program(name, path)) return {Outcome::absent, 0, nullptr};
  // Opened at once, without a look first: a run without the variable makes this one call when
  // there is no file. Nothing but the program's own file is expected beside it, and a fifo
  // opened without blocking is let go at once.
  File file;
  if (const Result opened = open_to_read(path, file); !opened.ok()) return opened;
  return read_opened(file, out, read);
}

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular_file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

}  // namespace

Result look_at(const char* path, EntryKind& kind) {
  struct stat info;
  if (lstat(path, &info) != 0) {
    if (errno != ENOENT) return failure("lstat");
    kind = EntryKind::nothing;
    return {};
  }
  kind = kind_of(info.st_mode);
  return {};
}

Result make_directory(const char* path) {
  if (mkdir(path, 0777) != 0) return failure("mkdir");
  return {};
}

Result open_or_create(const char* path, File& out, EntryKind& kind) {
  // O_NONBLOCK: should a fifo be swapped in after the look, opening it must not wait.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a regular file is opened at all, so that whatever waits at a fifo's other end never
    // wakes; the check after the open catches an entry swapped in between.
    if (const Result looked = look_at(path, kind); !looked.ok()) return looked;
    if (kind != EntryKind::nothing && kind != EntryKind::regular_file) return {};
    const bool create = kind == EntryKind::nothing;
    File file(retry_interrupted(
        [&] { return create ? open(path, kFlags | O_CREAT | O_EXCL, 0666) : open(path, kFlags); }));
    if (!file.is_open()) {
      const int error = errno;
      // Made by another run in between, or gone: look again.
      if (error == (create ? EEXIST : ENOENT)) continue;
      if (error == ELOOP) {
        kind = EntryKind::link;
        return {};
      }
      return Result::failure(error, "open");
    }
    FileState state{};
    if (const Result known = file_state(file, state); !known.ok()) return known;
    kind = state.kind;
    if (kind != EntryKind::regular_file) return {};
    out = std::move(file);
    return {};
  }
  // Swapped twice under this run's eyes: only a test racing it on purpose does that.
  return Result::failure(EAGAIN, "open");
}

Result file_state(const File& file, FileState& out) {
  struct stat info;
  if (fstat(descriptor_of(file), &info) != 0) return failure("fstat");
  out = {kind_of(info.st_mode), static_cast<std::uint64_t>(info.st_size),
         static_cast<std::uint64_t>(info.st_nlink)};
  return {};
}

Result append(const File& file, std::string_view bytes) {
  int descriptor = descriptor_of(file);
  std::size_t written = 0;
  if (const Result wrote = write_all({write_descriptor, &descriptor}, bytes, written);
      !wrote.ok()) {
    return wrote;
  }
  if (written != bytes.size()) return Result::failure(ENOSPC, "write");
  return {};
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(getpid());
}

std::uint64_t pid_namespace() {
  // Only Linux has them; elsewhere every process sees every other by the same id.
  return linux_extras::pid_namespace();
}

void handle_termination(Termination how) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (how.kind == Termination::Kind::ignore) {
    action.sa_handler = SIG_IGN;
  } else {
    termination = how;
    action.sa_handler = on_termination_request;
    // A write that a request interrupts goes on; no second request runs the end again. The
    // timer still comes while the end that a request began writes.
    action.sa_flags = SA_RESTART;
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGHUP);
    // The bound's timer, which may come again while the end it began writes.
    handle_timer();
  }
  sigset_t requests;
  sigemptyset(&requests);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    (void)sigaction(number, &action, nullptr);
    sigaddset(&requests, number);
  }
  // A parent may have left them blocked; the run answers them all the same.
  (void)sigprocmask(SIG_UNBLOCK, &requests, nullptr);
}

void limit_waiting(Duration limit, void (*end)()) {
  ending_past_limit = end;
  handle_timer();
  constexpr std::uint64_t kLongest = 1ull << 40;  // seconds: more than any process lasts
  const std::int64_t microseconds =
      static_cast<std::int64_t>(std::min(limit.seconds, kLongest)) * 1'000'000 +
      static_cast<std::int64_t>(limit.nanoseconds / 1000);
  const TimerHeldOff held_off;
  limit_due = monotonic_microseconds() + std::max<std::int64_t>(microseconds, 1);
  set_timer();
}

std::uint64_t unique_number() {
  std::uint64_t value = 0;
  if (linux_extras::random_number(value)) return value;
#ifdef __APPLE__
  // macOS's own random numbers; on Linux the same call as the extras' above.
  if (getentropy(&value, sizeof(value)) == 0) return value;
#endif
  // Without random numbers: process ids repeat across pid namespaces and emulators, and the
  // clock's nanoseconds set runs of one pid apart.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'007ULL ^
         static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 40;
}

}  // namespace stub_vop::platform
