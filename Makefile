# Thin driver over CMake/ctest. `make run` starts the daemon, `make test` builds and runs every test.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# Lets worktrees of the same repository share compiled objects.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test run bench test-asan test-tsan fuzz clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# ctest names skipped tests but shows no output of theirs: their reasons come from its JUnit report.
test: build
	cd $(BUILD_DIR) && { ctest -j $(JOBS) --output-on-failure --timeout 600 --output-junit "$$PWD/ctest-junit.xml"; \
	  rc=$$?; bash $(CURDIR)/scripts/print-skips "$$PWD/ctest-junit.xml"; exit $$rc; }

run: build
	@bash scripts/run-daemon $(BUILD_DIR)/td-daemon/tandrel-daemon

bench: build
	@bash scripts/run-benchmarks $(BUILD_DIR)

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTD_SANITIZE=ON -DTD_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 ctest -j $(JOBS) --output-on-failure --timeout 900

# The daemon, the services and the test programs that run daemons, under ThreadSanitizer: the
# two-device tests (the stop points among them), the daemon's capture and its admission rows, and
# the daemon's own start and stop. A race reported in any process fails its test (the daemons exit
# with 66); every report is also kept in $(TSAN_DIR)/tsan-reports.
TSAN_TARGETS ?= tandrel-daemon tandrel-rendezvous tandrel-relay td-test-init-space td_test_fail_once \
                td_two_devices_tests td_e2e_tests td_api_admission_tests td_desktop_tests \
                tdlib_blake3_tests tdlib_http_tests td_rendezvous_tests
TSAN_TESTS   ?= ^(TwoDevices|LeaveSpace|StrangersAtTheDoor|EachStopPoint/|EachWrite/|DaemonCapture\.|Adversaries/LocalApiAdmission\.|RunDaemon\.|DaemonApp\.|ParentWatch\.|Blake3\.|WebSocket\.|RendezvousProgram\.)
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTD_SANITIZE_THREAD=ON -DTD_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	rm -rf $(TSAN_DIR)/tsan-reports && mkdir -p $(TSAN_DIR)/tsan-reports
	cd $(TSAN_DIR) && TSAN_OPTIONS="exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt log_path=$(CURDIR)/$(TSAN_DIR)/tsan-reports/report" \
	  ctest -j $(JOBS) -R '$(TSAN_TESTS)' --output-on-failure --timeout 1800; \
	  rc=$$?; for f in $(CURDIR)/$(TSAN_DIR)/tsan-reports/*; do [ -e "$$f" ] || continue; echo "== $$f"; cat "$$f"; rc=1; done; exit $$rc

# Each libFuzzer target for FUZZ_SECONDS (default 120), one after another, in its own build with
# sanitizers and coverage feedback from every component (see README, "Fuzzing"). FUZZ_TARGETS
# limits the run to some targets, e.g. FUZZ_TARGETS="json_reader zstd_frames".
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTD_SANITIZE=ON -DTD_BUILD_FUZZ=ON -DTD_BUILD_TESTS=OFF -DTD_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_targets)
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 bash scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
