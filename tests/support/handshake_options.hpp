// How the end-to-end tests start a run that uses a handshake directory.
#pragma once

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace stub_vop::testing {

// A run whose handshake directory is `dir`.
inline Options in(const TempDir& dir) {
  Options options;
  options.env["STUB_VOP_DIR"] = dir.path().string();
  return options;
}

// The same, with both streams into one pipe, so that their order shows.
inline Options merged(const TempDir& dir) {
  Options options = in(dir);
  options.wrapper = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  return options;
}

}  // namespace stub_vop::testing
