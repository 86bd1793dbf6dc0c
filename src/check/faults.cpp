// The fault files' answers, judged from what the runs kept.
#include "check/faults.hpp"

#include <cstring>

#include "check/calls.hpp"
#include "check/kept_names.hpp"
#include "check/read_fault.hpp"
#include "console/console.hpp"
#include "handshake/answer_count.hpp"
#include "handshake/fault_record.hpp"
#include "main/dispatch.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/survey.hpp"
#include "text/decimal.hpp"

namespace stub_vop::check {
namespace {

constexpr std::string_view kFaultPrefix = "fault-";

// A version of a fault file: one that runs kept, or the one in place.
struct Version {
  char stem[40] = {};
  std::size_t stem_size = 0;
  std::uint64_t version = 0;
  bool kept = false;  // runs kept its content (or the companion, shown it)
  bool later = false;
  bool in_place = false;
  std::int64_t written_ms = 0;

  std::string_view name() const { return {stem, stem_size}; }
};
constexpr std::size_t kMaxVersions = 4096;
constinit Version versions[kMaxVersions];
std::size_t version_count = 0;
bool too_many_versions = false;

char content[kMaxFaultFileSize + 1];
char state_path[platform::kMaxPath + 16];
char file_path[platform::kMaxPath + 128];

// The command row of a fault file's name, or nullptr.
const CommandRow* row_of(std::string_view name) {
  if (!name.starts_with(kFaultPrefix)) return nullptr;
  const std::string_view command(name.data() + kFaultPrefix.size(),
                                 name.size() - kFaultPrefix.size());
  for (const CommandRow& row : command_rows()) {
    if (row.command() == command) return &row;
  }
  return nullptr;
}

std::string_view command_of(std::string_view name) {
  return {name.data() + kFaultPrefix.size(), name.size() - kFaultPrefix.size()};
}

Version* find_version(std::string_view name, std::uint64_t version) {
  for (std::size_t i = 0; i < version_count; ++i) {
    if (versions[i].name() == name && versions[i].version == version) return &versions[i];
  }
  return nullptr;
}

Version* add_version(std::string_view name, std::uint64_t version) {
  if (Version* known = find_version(name, version)) return known;
  if (version_count == kMaxVersions || name.size() > sizeof(Version::stem)) {
    too_many_versions = true;
    return nullptr;
  }
  Version& added = versions[version_count++];
  added = {};
  std::memcpy(added.stem, name.data(), name.size());
  added.stem_size = name.size();
  added.version = version;
  return &added;
}

void see_kept(void*, std::string_view entry) {
  KeptName kept;
  if (!read_kept_name(entry, kept) || row_of(kept.stem) == nullptr) return;
  const bool first = kept.end == kFirstVersionEnd;
  if (!first && kept.end != kLaterVersionEnd) return;
  if (Version* version = add_version(kept.stem, kept.identity)) {
    version->kept = true;
    version->later = !first;
  }
}

// A message's sink for the pieces a TextSink hands on.
void to_message(void* message, std::string_view chunk) {
  static_cast<Message*>(message)->add(chunk);
}

bool is_there(const char* path) {
  platform::FileFacts facts;
  return platform::look_at_file(path, facts).ok() && facts.kind != platform::EntryKind::nothing;
}

// What is said of one case of a version.
struct Judging {
  const Version* version;
  Report* report;
  bool file_in_place;  // a file of the command is in place now, another version or not
  bool may_go_unused;
  std::uint64_t* taken;  // the answers taken of every version of the file, added to
};

void judge_case(void* context, const CaseFacts& facts) {
  const Judging& judging = *static_cast<const Judging*>(context);
  const Version& version = *judging.version;
  const std::uint64_t case_id = case_identity(version.version, facts.index);
  std::uint64_t used = 0;
  platform::FileFacts kept;
  if (facts.counted) {
    // The count's size is the answers used.
    if (kept_path(state_path, version.name(), case_id, "", file_path) &&
        platform::look_at_file(file_path, kept).ok() &&
        kept.kind == platform::EntryKind::regular_file) {
      used = kept.size;
    }
  } else if (kept_path(state_path, version.name(), case_id, kAnsweredEnd, file_path) &&
             is_there(file_path)) {
    used = 1;
  }
  if (used > facts.turns) used = facts.turns;
  *judging.taken += used;
  if (used == facts.turns) return;
  Message message;
  if (facts.cases > 1) message.add("case ").add_number(facts.index + 1).add(" of ");
  message.add("the fault for ").add(command_of(version.name()));
  if (!version.in_place)
    message.add(judging.file_in_place ? ", since replaced," : ", since removed,");
  message.add(" left ").add_number(facts.turns - used).add(" of its ").add_number(facts.turns);
  message.add(facts.turns == 1 ? " answer unused (" : " answers unused (");
  if (used == 0) {
    message.add("no run got one)");
  } else {
    message.add("runs got as far as answer ").add_number(used).add(")");
  }
  TextSink& out = judging.report->finding(Kind::unused, message.text(), judging.may_go_unused);
  char hex[16];
  add_member(out, "fault", version.name());
  add_member(out, "version", std::string_view(hex, format_hex16(version.version, hex)));
  add_flag(out, "in_place", version.in_place);
  add_member(out, "case", static_cast<std::uint64_t>(facts.index + 1));
  add_member(out, "cases", static_cast<std::uint64_t>(facts.cases));
  add_member(out, "turns", facts.turns);
  add_member(out, "used", used);
  judging.report->close_finding();
}

void judge_version(const Version& version, std::string_view text, bool file_in_place,
                   std::uint64_t& taken, Report& report) {
  const bool may_go_unused =
      kept_path(state_path, version.name(), version.version, kMayGoUnusedEnd, file_path) &&
      is_there(file_path);
  Judging judging{&version, &report, file_in_place, may_go_unused, &taken};
  (void)for_each_case(text, judge_case, &judging);
}

// The line a run writes for a wrong file at `path`.
void wrong_file_line(std::string_view path, const FaultFileError& error, Message& message) {
  TextSink line(to_message, &message);
  line.add("stub-vop: ");
  line.add(path);
  describe_wrong_fault(error, line);
}

void report_wrong(std::string_view name, Message& message, Report& report) {
  TextSink& out = report.finding(Kind::wrong_fault, message.text());
  add_member(out, "fault", name);
  report.close_finding();
}

// The files in place now: what each is, so that a kept version can be told in place.
struct InPlace {
  bool present = false;  // anything of that name
  bool usable = false;
  std::uint64_t version = 0;
};

}  // namespace

void judge_faults(std::string_view directory, Report& report) {
  version_count = 0;
  too_many_versions = false;
  if (!join_path(directory, kStateDirectory, state_path)) return;
  platform::list_directory(state_path, see_kept, nullptr);
  const std::span<const CommandRow> rows = command_rows();
  InPlace in_place[16];
  std::uint64_t taken[16] = {};
  for (std::size_t r = 0; r < rows.size() && r < std::size(in_place); ++r) {
    const std::string_view fault_name = rows[r].fault_file;
    if (!join_path(directory, fault_name, file_path)) continue;
    platform::FileRead read;
    const platform::Result looked = platform::read_regular_file(file_path, content, read);
    if (looked.is(platform::Result::Outcome::absent)) {
      platform::EntryKind kind;
      in_place[r].present =
          platform::look_at(file_path, kind).ok() && kind != platform::EntryKind::nothing;
      continue;
    }
    in_place[r].present = true;
    Message message;
    if (!looked.ok()) {
      wrong_file_line(file_path, {FaultProblem::unreadable, 0, {}, looked.code}, message);
      report_wrong(fault_name, message, report);
      continue;
    }
    const std::string_view text(content, read.size);
    const FaultFileError error = check_fault(text, rows[r].take_input != nullptr);
    if (error.problem != FaultProblem::none) {
      wrong_file_line(file_path, error, message);
      report_wrong(fault_name, message, report);
      continue;
    }
    in_place[r].usable = true;
    in_place[r].version = fault_version(read.identity, text);
    if (Version* version = add_version(fault_name, in_place[r].version)) version->in_place = true;
  }
  if (too_many_versions) {
    report.not_judged("more versions of fault files than the companion can hold (4096)");
    return;
  }
  // The kept versions in the order runs first read them.
  for (std::size_t i = 0; i < version_count; ++i) {
    Version& version = versions[i];
    if (!version.kept) continue;
    platform::FileFacts facts;
    if (kept_path(state_path, version.name(), version.version,
                  version.later ? kLaterVersionEnd : kFirstVersionEnd, file_path) &&
        platform::look_at_file(file_path, facts).ok()) {
      version.written_ms = facts.written_ms;
    }
  }
  for (std::size_t i = 1; i < version_count; ++i) {
    for (std::size_t j = i; j > 0 && versions[j].kept && versions[j - 1].kept &&
                            versions[j].written_ms < versions[j - 1].written_ms;
         --j) {
      const Version swapped = versions[j];
      versions[j] = versions[j - 1];
      versions[j - 1] = swapped;
    }
  }
  for (std::size_t i = 0; i < version_count; ++i) {
    const Version& version = versions[i];
    const CommandRow* row = row_of(version.name());
    const std::size_t r = static_cast<std::size_t>(row - rows.data());
    std::string_view text;
    if (version.kept) {
      if (!kept_path(state_path, version.name(), version.version,
                     version.later ? kLaterVersionEnd : kFirstVersionEnd, file_path)) {
        continue;
      }
      platform::FileRead read;
      if (!platform::read_regular_file(file_path, content, read).ok()) continue;
      text = {content, read.size};
    } else {
      // Only in place: read again, as it is still there.
      if (!join_path(directory, version.name(), file_path)) continue;
      platform::FileRead read;
      if (!platform::read_regular_file(file_path, content, read).ok()) continue;
      text = {content, read.size};
      if (fault_version(read.identity, text) != version.version) continue;
    }
    if (check_fault(text, row->take_input != nullptr).problem != FaultProblem::none) {
      Message reason;
      reason.add("the kept copy of a version of ").add(version.name()).add(" is not usable");
      report.not_judged(reason.text());
      continue;
    }
    if (r >= std::size(taken)) continue;
    judge_version(version, text, in_place[r].present, taken[r], report);
  }
  for (std::size_t r = 0; r < rows.size() && r < std::size(taken); ++r) {
    judge_faulted_lines(rows[r].fault_file, taken[r], report);
  }
}

void check_fault_file(const Options& options, Report& report) {
  const std::string_view path = options.path;
  const std::string_view name = file_name_of(path);
  const CommandRow* row = row_of(name);
  // Kept as a version only where it stands as a run finds it: fault-<command> in its directory.
  const bool in_its_directory =
      row != nullptr && (options.command.empty() || options.command == command_of(name));
  if (!options.command.empty()) {
    row = nullptr;
    for (const CommandRow& candidate : command_rows()) {
      if (candidate.command() == options.command) row = &candidate;
    }
    if (row == nullptr) {
      Message reason;
      reason.add("no command has the fault file fault-").add(options.command);
      report.not_judged(reason.text());
      return;
    }
  }
  if (row == nullptr) {
    Message reason;
    reason.add(name).add(
        " is no command's fault file (fault-bind, fault-seed, ...): give its command with "
        "--command");
    report.not_judged(reason.text());
    return;
  }
  if (path.size() >= sizeof(file_path)) {
    report.not_judged("the path is too long");
    return;
  }
  std::memcpy(file_path, path.data(), path.size());
  file_path[path.size()] = '\0';
  platform::FileRead read;
  const platform::Result looked = platform::read_regular_file(file_path, content, read);
  Message message;
  if (looked.is(platform::Result::Outcome::absent)) {
    platform::EntryKind kind;
    if (!platform::look_at(file_path, kind).ok() || kind == platform::EntryKind::nothing) {
      message.add("no file at ").add(path);
      report.not_judged(message.text());
      return;
    }
    message.add(path).add(": not a regular file: runs answer as if it were not there");
    report_wrong(name, message, report);
    print_diagnostic({message.text(), "\n"});
    return;
  }
  const std::string_view text(content, read.size);
  FaultFileError error{FaultProblem::unreadable, 0, {}, looked.code};
  if (looked.ok()) {
    error = check_fault(text, row->take_input != nullptr);
  }
  if (error.problem != FaultProblem::none) {
    // The run's own line, on standard error as the run writes it, and in the document.
    wrong_file_line(path, error, message);
    print_diagnostic({message.text(), "\n"});
    report_wrong(name, message, report);
    return;
  }
  const std::uint64_t version = fault_version(read.identity, text);
  bool counted = false;
  for_each_case(
      text, [](void* any, const CaseFacts& facts) { *static_cast<bool*>(any) |= facts.counted; },
      &counted);
  // Kept as the runs keep what they read, so that it is judged even if no run reads it; a file
  // whose answers are counted needs the state directory that the runs will need.
  bool kept = false;
  if (in_its_directory) {
    const std::string_view directory = directory_of(path);
    if (join_path(directory, kStateDirectory, state_path)) {
      const CountError state = keep_state_directory(state_path);
      if (state.problem != CountError::Problem::none && counted) {
        char reason[256];
        const std::size_t length =
            state.system.code != 0 ? platform::describe_error(state.system.code, reason) : 0;
        TextSink line(to_message, &message);
        line.add("stub-vop: ");
        line.add(path);
        describe_count_error(state, {reason, length}, line);
        line.flush();
        print_diagnostic({message.text(), "\n"});
        report_wrong(name, message, report);
        return;
      }
      if (state.problem == CountError::Problem::none) {
        kept = keep_fault_version(directory, name, version, text) != VersionOrder::unknown;
        if (kept && options.may_go_unused &&
            kept_path(state_path, name, version, kMayGoUnusedEnd, file_path)) {
          platform::File mark;
          platform::EntryKind kind;
          if (!platform::open_or_create(file_path, mark, kind).ok() || !mark.is_open()) {
            kept = false;
          }
        }
      }
    }
    // What the log holds now, to tell later whether it was cut or replaced.
    note_calls(directory, report);
  }
  TextSink& out = report.after_findings();
  char hex[16];
  out.add(",\"fault\":{\"name\":");
  add_string(out, name);
  add_member(out, "command", row->command());
  add_member(out, "version", std::string_view(hex, format_hex16(version, hex)));
  add_flag(out, "kept", kept);
  out.add(",\"cases\":[");
  struct Listing {
    TextSink* out;
    bool first = true;
  } listing{&out};
  for_each_case(
      text,
      [](void* any, const CaseFacts& facts) {
        Listing& listing = *static_cast<Listing*>(any);
        listing.out->add(listing.first ? "{\"turns\":" : ",{\"turns\":");
        listing.first = false;
        char digits[24];
        listing.out->add({digits, format_decimal(facts.turns, digits)});
        add_flag(*listing.out, "once", facts.once);
        add_flag(*listing.out, "counted", facts.counted);
        listing.out->add("}");
      },
      &listing);
  out.add("]}");
}

}  // namespace stub_vop::check
