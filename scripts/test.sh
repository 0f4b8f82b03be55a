#!/usr/bin/env bash
# The whole test suite, as CI runs it:
#
#   1. installs what is missing (scripts/install-deps.sh);
#   2. builds with gcc and runs every test through CTest;
#   3. builds with clang, AddressSanitizer + UndefinedBehaviorSanitizer and
#      the libFuzzer targets, and runs every test again, with each fuzzer's
#      seed corpus replayed as a test of its own;
#   4. builds with clang and ThreadSanitizer (this clang build and the one
#      before check the lock annotations at compile time) and runs the test
#      binaries that start threads (the list below);
#   5. gives each fuzzer a bounded random run, two at a time.
#
# It ends with the wall time of every stage and the total.
#
#   scripts/test.sh           everything above
#   scripts/test.sh --quick   the daily path: the gcc build and its test pass only
#
# Environment: JOBS (parallel builds, default: the cores), TEST_JOBS (tests
# at once, default: JOBS), FUZZ_SECONDS (random run per fuzzer,
# default 30), KV_CCACHE=0 (build without ccache), CCACHE_DIR (default
# ~/.cache/kelvandrome-ccache).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "test.sh: unknown argument '$arg' (try --help)" >&2
      exit 2
      ;;
  esac
done

JOBS=${JOBS:-$(nproc)}
# Tests at once. Most of them wait on sockets, processes and timers, and
# twice the cores saves about 25 s a pass, but under such load the kill
# rules' backlog test sees the tracker catch up one kill early now and then:
# one test per core until that is mended.
TEST_JOBS=${TEST_JOBS:-$JOBS}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

# The ThreadSanitizer pass runs the test binaries of every folder whose code
# or tests start threads (workers, the bus, the main loop, the journal
# writer, followers, servers, the service and its tools, the variable lists
# shared between threads). Left out: formula, whose code and tests compute
# on the calling thread only.
TSAN_BINARIES=(core_tests formats_tests domain_tests gamelink_tests players_tests rules_tests
  enforcement_tests automation_tests serverconfig_tests stats_tests reporting_tests remoteadmin_tests
  app_tests tools_tests)

# --- stage clock ------------------------------------------------------------
stages=()
run_started=$(date +%s)
stage_started=$run_started
stage_name=""
begin() {
  stage_name=$1
  stage_started=$(date +%s)
  echo "== $stage_name"
}
end() {
  local now
  now=$(date +%s)
  stages+=("$(printf '%-40s %5ds' "$stage_name" $((now - stage_started)))")
  stage_name=""
}
report() {
  local status=$? now
  now=$(date +%s)
  [ -n "$stage_name" ] && stages+=("$(printf '%-40s %5ds  (failed here)' "$stage_name" $((now - stage_started)))")
  echo "== stage times (load average $(cut -d' ' -f1-3 /proc/loadavg); $JOBS build jobs, $TEST_JOBS test jobs)"
  printf '   %s\n' "${stages[@]}"
  printf '   %-40s %5ds\n' "total" $((now - run_started))
  exit $status
}
trap report EXIT

# --- build helpers ----------------------------------------------------------
launcher=()
if [ "${KV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  # One cache for every clone on this machine, outside the clone; paths are
  # taken relative to the clone, so another clone hits the same entries.
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kelvandrome-ccache}
  export CCACHE_BASEDIR=$PWD
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The builds keep line tables and function names only (every backtrace and
# sanitizer report still names file and line; full debug information takes
# 15-20 % of the compile time), and the sanitizer builds optimise less, as
# their runtimes recommend.
clang_flags=(-DCMAKE_CXX_COMPILER=clang++
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")

configure() {  # DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_UNITY=ON "${launcher[@]}" "$@" >/dev/null
}
run_ctest() {  # DIR TIMEOUT [ctest options...]
  local dir=$1 timeout=$2
  shift 2
  ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout "$timeout" "$@" | tee "$dir/ctest.log"
}
passed_in() { sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1/ctest.log" | tail -n 1; }

# --- the stages -------------------------------------------------------------
begin "install"
scripts/install-deps.sh
end

begin "build gcc"
configure build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build -j "$JOBS"
end
begin "tests (gcc)"
run_ctest build 300
end

if [ "$quick" = 1 ]; then
  echo "== summary (quick): $(passed_in build) tests passed"
  exit 0
fi

begin "build clang asan+ubsan+fuzzers"
configure build-asan "${clang_flags[@]}" -DKV_SANITIZE=ON -DKV_FUZZ=ON
cmake --build build-asan -j "$JOBS"
end
begin "tests (asan+ubsan, fuzz seeds)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build-asan 600
end

begin "build clang tsan"
configure build-tsan "${clang_flags[@]}" -DKV_TSAN=ON
cmake --build build-tsan -j "$JOBS" --target "${TSAN_BINARIES[@]}" kelvandrome kvadmin mohsim kvtool
end
begin "tests (tsan, threaded binaries)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
tsan_regex="^($(IFS='|'; echo "${TSAN_BINARIES[*]}"))$"
run_ctest build-tsan 600 -L "$tsan_regex"
unset TSAN_OPTIONS
end

# A fuzzer's random run: its own corpus grows in the build directory, the
# seeds are read but never written; an input that finds a fault is kept as
# build-asan/fuzz-artifacts/NAME-crash-..., to be added to fuzz/seeds/NAME
# with the fix.
fuzz_one() {  # FUZZER
  local fuzzer=$1 name corpus seeds
  name=$(basename "$fuzzer")
  corpus="build-asan/fuzz-corpus/$name"
  seeds="fuzz/seeds/${name%_fuzz}"
  mkdir -p "$corpus" build-asan/fuzz-artifacts
  if "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-asan/fuzz-artifacts/$name-" "$corpus" "$seeds" >"build-asan/$name.log" 2>&1; then
    echo "-- $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build-asan/$name.log" | grep -o '[0-9]*$') runs"
  else
    echo "-- $name FAILED:"
    tail -n 40 "build-asan/$name.log"
    return 1
  fi
}

begin "fuzzing (${FUZZ_SECONDS}s per target, 2 at a time)"
fuzzers=(build-asan/fuzz/*_fuzz)
fuzz_failed=0
pids=()
for fuzzer in "${fuzzers[@]}"; do
  fuzz_one "$fuzzer" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || fuzz_failed=$((fuzz_failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || fuzz_failed=$((fuzz_failed + 1)); done
end

passed=$(($(passed_in build) + $(passed_in build-asan) + $(passed_in build-tsan)))
echo "== summary: three test passes ($passed tests) and ${#fuzzers[@]} fuzzers, $fuzz_failed failed"
[ "$fuzz_failed" -eq 0 ]
