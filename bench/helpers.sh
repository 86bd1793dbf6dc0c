#!/usr/bin/env bash
# What each harness's helper costs a test: a suite of N tests that each run `vop api --adapter
# mobile seed` once through the helper, beside the same N tests running the program by its path
# without one, in the same harness. Prints `<harness>=<ms a test>` for each harness that this
# machine has (the median of three runs of each suite), and `<harness>_lines=<count>` for the
# helper's own source lines.
#
#   bench/helpers.sh <tree> <path/to/stub-vop> <tests> <scratch>
#
# <tree> is a source tree whose integrations/ hold the helpers: this one, or an older version's.
set -euo pipefail
tree=$(realpath "$1")
program=$(realpath "$2")
count=$3
scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
export STUB_VOP=$program

# median_s <command...>: the median wall time of three runs, in seconds.
median_s() {
  local times=()
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    if ! "$@" >"$scratch/last.log" 2>&1; then
      tail -n 20 "$scratch/last.log" >&2
      echo "bench/helpers.sh: failed: $*" >&2
      exit 1
    fi
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}

# report <harness> <helper µs> <bare µs>
report() {
  awk -v h="$1" -v a="$2" -v b="$3" -v n="$count" 'BEGIN { printf "%s=%.2f\n", h, (a - b) / n / 1000 }'
}

lines() { cat "$@" | wc -l; }

if command -v python3 >/dev/null && /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
  d=$scratch/python
  mkdir -p "$d"
  {
    echo "import subprocess"
    for ((i = 0; i < count; i++)); do
      printf 'def test_%d(stub_vop):\n    done = subprocess.run(["vop", "api", "--adapter", "mobile", "seed"], stdin=subprocess.DEVNULL, capture_output=True, text=True)\n    assert done.stdout == "SEEDED:stub\\n"\n' "$i"
    done
  } >"$d/test_helper.py"
  {
    echo "import os, subprocess"
    for ((i = 0; i < count; i++)); do
      printf 'def test_%d():\n    done = subprocess.run([os.environ["STUB_VOP"], "api", "--adapter", "mobile", "seed"], stdin=subprocess.DEVNULL, capture_output=True, text=True)\n    assert done.stdout == "SEEDED:stub\\n"\n' "$i"
    done
  } >"$d/test_bare.py"
  run_pytest() {
    (cd "$d" && PYTHONPATH=$tree/integrations/python/src PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 \
      PYTEST_PLUGINS=stub_vop.plugin /usr/bin/python3 -m pytest -q -p no:cacheprovider "$1")
  }
  helper=$(median_s run_pytest test_helper.py)
  bare=$(median_s run_pytest test_bare.py)
  report python "$helper" "$bare"
  echo "python_lines=$(lines "$tree"/integrations/python/src/stub_vop/*.py)"
fi

if command -v node >/dev/null; then
  d=$scratch/node
  mkdir -p "$d"
  {
    echo "import { test } from 'node:test';"
    echo "import { execFileSync } from 'node:child_process';"
    echo "import { stubVop } from '$tree/integrations/node/index.mjs';"
    for ((i = 0; i < count; i++)); do
      echo "test('t$i', async (t) => { const vop = await stubVop(t); if (execFileSync('vop', ['api', '--adapter', 'mobile', 'seed'], { env: vop.env, stdio: ['ignore', 'pipe', 'pipe'] }).toString() !== 'SEEDED:stub\\n') throw new Error('reply'); });"
    done
  } >"$d/helper.test.mjs"
  {
    echo "import { test } from 'node:test';"
    echo "import { execFileSync } from 'node:child_process';"
    for ((i = 0; i < count; i++)); do
      echo "test('t$i', async () => { if (execFileSync(process.env.STUB_VOP, ['api', '--adapter', 'mobile', 'seed'], { stdio: ['ignore', 'pipe', 'pipe'] }).toString() !== 'SEEDED:stub\\n') throw new Error('reply'); });"
    done
  } >"$d/bare.test.mjs"
  helper=$(median_s node --test "$d/helper.test.mjs")
  bare=$(median_s node --test "$d/bare.test.mjs")
  report node "$helper" "$bare"
  echo "node_lines=$(lines "$tree"/integrations/node/index.mjs)"
fi

if command -v go >/dev/null; then
  d=$scratch/go
  mkdir -p "$d"
  module=$(sed -n 's/^module //p' "$tree/integrations/go/go.mod")
  printf 'module bench\n\ngo 1.19\n\nrequire %s v0.0.0\n\nreplace %s => %s\n' \
    "$module" "$module" "$tree/integrations/go" >"$d/go.mod"
  {
    printf 'package bench\n\nimport (\n\t"os"\n\t"os/exec"\n\t"testing"\n\n\tstubvop "%s"\n)\n\nvar _ = os.Getenv\n' "$module"
    for ((i = 0; i < count; i++)); do
      printf 'func TestHelper%d(t *testing.T) {\n\ts := stubvop.New(t)\n\tout, err := s.Command("api", "--adapter", "mobile", "seed").Output()\n\tif err != nil || string(out) != "SEEDED:stub\\n" {\n\t\tt.Fatal(err)\n\t}\n}\n' "$i"
      printf 'func TestBare%d(t *testing.T) {\n\tout, err := exec.Command(os.Getenv("STUB_VOP"), "api", "--adapter", "mobile", "seed").Output()\n\tif err != nil || string(out) != "SEEDED:stub\\n" {\n\t\tt.Fatal(err)\n\t}\n}\n' "$i"
    done
  } >"$d/bench_test.go"
  (cd "$d" && GOCACHE=$scratch/go-cache GOPROXY=off GOFLAGS=-mod=mod GOTOOLCHAIN=local \
    go test -c -o "$d/bench.test" . >/dev/null)
  helper=$(median_s "$d/bench.test" -test.run '^TestHelper')
  bare=$(median_s "$d/bench.test" -test.run '^TestBare')
  report go "$helper" "$bare"
  echo "go_lines=$(lines $(ls "$tree"/integrations/go/*.go | grep -v _test.go))"
fi

if command -v bats >/dev/null; then
  d=$scratch/bats
  mkdir -p "$d"
  {
    echo "load $tree/integrations/bats/stub_vop"
    echo "setup() { stub_vop_setup; }"
    echo "teardown() { stub_vop_teardown; }"
    for ((i = 0; i < count; i++)); do
      echo "@test t$i { run vop api --adapter mobile seed; [ \"\$output\" = SEEDED:stub ]; }"
    done
  } >"$d/helper.bats"
  {
    for ((i = 0; i < count; i++)); do
      echo "@test t$i { run \"\$STUB_VOP\" api --adapter mobile seed; [ \"\$output\" = SEEDED:stub ]; }"
    done
  } >"$d/bare.bats"
  helper=$(median_s bats "$d/helper.bats")
  bare=$(median_s bats "$d/bare.bats")
  report bats "$helper" "$bare"
  echo "bats_lines=$(lines "$tree"/integrations/bats/stub_vop.bash)"
fi
