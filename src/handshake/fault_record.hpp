// What runs leave in the state directory of the fault files they read, so that the answers can
// be judged after the test, by the file each run read and not by the one in place at the end:
// a copy of each version of a fault file as runs first read it, and for a case that keeps no
// count (one answer for every run) a mark once a run has had its answer. Only a run that reads
// a fault file writes any of it; everything here is done as well as it can be, and a step that
// fails changes no answer.
//
// In ".stub-vop/", beside the counts ("<name>.<16 hex digits>", answer_count.hpp):
// - "<name>.<version>.first": the content of the first version of that fault file that runs
//   read, "<name>.<version>.later" that of each one after it;
// - "<name>.<case>.used": a run had the answer of that case, which keeps no count.
// `version` is the file's identity as the counts name it; `case` that of one of its cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stub_vop {

inline constexpr std::string_view kFirstVersionEnd = ".first";
inline constexpr std::string_view kLaterVersionEnd = ".later";
inline constexpr std::string_view kAnsweredEnd = ".used";

// A fault file's version: what tells it apart from another put at its path, or from itself
// written again (`file_identity`, platform::FileRead's), mixed with its content, so that a file
// written again with other content is another file even where the file system's times are too
// coarse to tell.
std::uint64_t fault_version(std::uint64_t file_identity, std::string_view content);
// A case's own identity, which its count and mark are named by: the first case's is the
// file's, as it was before there were cases.
std::uint64_t case_identity(std::uint64_t version, std::size_t index);

// Where a version stands among those of its name that runs read in a directory.
enum class VersionOrder { first, later, unknown };

// Keeps `content`, the fault file `name` of `directory` at `version`, as the first or a later
// version of that name, where it is not kept yet; gives which it is. A run that finds it kept
// makes one look (two for a later version), and only the first run of a version writes it:
// whole, or not at all. `unknown` where the state directory cannot be had.
VersionOrder keep_fault_version(std::string_view directory, std::string_view name,
                                std::uint64_t version, std::string_view content);

// Marks the case `case_id` of the fault file `name` of `directory`, which keeps no count, as
// answered: one look once it is marked.
void mark_case_answered(std::string_view directory, std::string_view name, std::uint64_t case_id);

}  // namespace stub_vop
