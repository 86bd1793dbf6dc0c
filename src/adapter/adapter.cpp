// The adapter commands and the event handshake that `poll` answers from two marker files.
#include "adapter/adapter.hpp"

#include <span>

#include "console/console.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kArmMarker = "emit-event";
constexpr std::string_view kFiredRecord = "event-emitted";
constexpr std::string_view kEventLine =
    "<EVENT type=\"msg\" from=\"agent-a\" "
    "json=\"{&quot;msg-id&quot;:&quot;in-1&quot;}\">ping from subnet</EVENT>\n";
static_assert(kEventLine.size() == 103);

// A marker's path, in storage given by the caller: paths as long as the file system takes do
// not fit a small stack. A path too long to form names nothing, so it tests absent.
class MarkerPath {
 public:
  MarkerPath(std::string_view directory, std::string_view name, std::span<char> storage)
      : directory_(directory),
        name_(name),
        path_(storage.data()),
        valid_(join_path(directory, name, storage)) {}

  bool exists() const { return valid_ && platform::find_path(path_).ok(); }
  bool create(std::string_view content, HeldRecord& held) const {
    return valid_ && create_record(directory_, name_, path_, content, held);
  }

 private:
  std::string_view directory_;
  std::string_view name_;
  const char* path_;
  bool valid_;
};

}  // namespace

void adapter_bind(std::string_view bound_value) {
  print_reply({"BOUND:", bound_value, " token=", kApiToken, "\n"});
}

void adapter_seed() {
  print_reply({"SEEDED:stub\n"});
}

void adapter_listen() {
  print_reply({"READY:stub\n"});
  // The line ends in a line feed, so it is out already; the wait's flush is the contract's
  // promise that nothing stays buffered while the process waits, whatever the line becomes.
  stay_idle();
}

void adapter_poll() {
  // The handshake works without any setting: a test that arms it in the directory the program
  // runs in needs no variable.
  const std::string_view directory = named_directory().value_or(std::string_view{});
  const scratch::Lease arm_marker_path(scratch::Use::arm_marker_path);
  if (!MarkerPath(directory, kArmMarker, arm_marker_path.bytes()).exists()) return;
  const scratch::Lease fired_record_path(scratch::Use::fired_record_path);
  const MarkerPath record(directory, kFiredRecord, fired_record_path.bytes());
  if (record.exists()) return;
  // The record is created exclusively: of several polls racing on one armed directory, only
  // the one that creates it prints the event. It is written before the line, so a test that
  // has read the line finds the record in place. What its creation holds is let go as the poll
  // returns, after the line.
  HeldRecord held;
  if (!record.create("1", held)) return;
  print_reply({kEventLine});
}

}  // namespace stub_vop
