# Sourced by the integrations' run scripts: the program as an absolute path in STUB_VOP, a
# scratch directory removed at the end, a decoy `vop` first on PATH, and the skip for a tool
# that is not installed.

# start_suite <path/to/stub-vop>
start_suite() {
  if [[ $# -ne 1 || -z $1 ]]; then
    echo "usage: $0 <path/to/stub-vop>" >&2
    exit 2
  fi
  # Absolute, so that it still names the program after a test changes directory.
  STUB_VOP=$(realpath "$1")
  export STUB_VOP
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # A test that runs whatever `vop` the suite's own PATH finds, instead of the helper's, meets
  # this one and fails with its message.
  mkdir "$scratch/decoy"
  printf '#!/bin/sh\necho "decoy vop ran (%s): the test reached a vop other than the helper'"'"'s" >&2\nexit 97\n' \
    '$*' >"$scratch/decoy/vop"
  chmod +x "$scratch/decoy/vop"
  PATH=$scratch/decoy:$PATH
}

# missing <reason>: skips the suite (status 77), or fails it where every suite must run.
missing() {
  echo "skipped: $1"
  if [[ -n ${STUB_VOP_REQUIRE_EXAMPLES:-} ]]; then exit 1; fi
  exit 77
}

# need <command> <reason>
need() {
  command -v "$1" >/dev/null || missing "$2"
}
