# make run      installs missing Debian packages, builds the three programs in build/ and starts sketchpad
# make test     installs missing Debian packages, builds the programs and the tests, runs every test with CTest
# make bench    builds the benchmarks and runs them against ncat --broker and a plain loopback,
#               then relays that share a room through Redis, then a room of ten thousand, then
#               a thousand rooms on one relay (ROOMS=50 for a short run of that one alone:
#               bench/rooms.sh build; FULL=1 adds the minute an unloaded room's memory needs)
# make package  builds the Debian package build/sketchpad_<version>_<arch>.deb
# make sanitize builds every test with ASan and UBSan in build-sanitize/ and runs them
# make tsan     builds the relay and its tests with ThreadSanitizer in build-tsan/ and runs them
# make fuzz     builds the libFuzzer targets with clang in build-fuzz/, replays the committed
#               corpus, then runs each target for FUZZ_SECONDS
#
# The dependency check and CMake's configure step run once per build folder (again only
# when the package list changes): after that a build folder re-configures itself when a
# CMakeLists.txt changes, and a warm `make` goes straight to the build.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The build's own makes need not announce every folder they enter.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build run test bench package clean sanitize tsan fuzz

deps:
	@scripts/install-deps.sh

# The stamp is written only after a configure step that succeeded, so a failed one is
# tried again by the next make.
CONFIGURED := .sketchpad-configured

# Only warnings and errors of the configure step are shown; the rest goes to a log.
$(BUILD_DIR)/$(CONFIGURED): scripts/install-deps.sh
	@scripts/install-deps.sh
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo > $(BUILD_DIR)/configure.log
	@touch $@

configure: $(BUILD_DIR)/$(CONFIGURED)

# The programs, their data and the tests; the benchmarks and fuzz targets have their own.
build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Builds only what it runs, the three programs; make test builds the rest.
run: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target sketchpad sketchpad-relay sketchpad-render
	@scripts/grant-port.sh $(BUILD_DIR)/app/sketchpad $(BUILD_DIR)/app/sketchpad-relay
	$(BUILD_DIR)/app/sketchpad

# Most tests wait on sockets, child processes and timers far more than they compute (the
# minute of churn takes 4 s of CPU): twice as many at once as there are cores keeps the
# cores busy, and the run takes 1.4 min instead of 2 on two cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(TEST_JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	bench/run.sh $(BUILD_DIR)
	bench/cluster.sh $(BUILD_DIR)
	bench/scale.sh $(BUILD_DIR)
	FULL=1 bench/rooms.sh $(BUILD_DIR)

package: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target package

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)

# ---- sanitizers ----
SANITIZE_DIR ?= build-sanitize
# Without vptr: its check needs a free descriptor, and some tests take them all on purpose.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined \
	-fno-omit-frame-pointer
# The one leak allowed is inside libdbus (tests/lsan.supp); any finding fails the test.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SANITIZE_DIR)/$(CONFIGURED): scripts/install-deps.sh
	@scripts/install-deps.sh
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	@touch $@

sanitize: $(SANITIZE_DIR)/$(CONFIGURED)
	cmake --build $(SANITIZE_DIR) -j$(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j$(JOBS)

# ---- ThreadSanitizer ----
TSAN_DIR ?= build-tsan
# The relay's tests, by folder (each test carries its folder as a CTest label, and
# tests-FOLDER builds them): the code that runs beside threads of its own. The window's
# tests stay out, and so do the soak and the benchmarks, which are about time.
TSAN_FOLDERS := net relay store web cluster
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer
# -O1 instead of -O2: a report's stacks stay close to the source, at little cost in speed.
TSAN_OPTIMIZE := -g -O1 -DNDEBUG
# A race stops the test at its first report; tests/tsan.supp lists only what happens
# inside Debian's Qt, which is built without the sanitizer.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
space := $(subst ,, )
TSAN_LABELS := ^($(subst $(space),|,$(TSAN_FOLDERS)))$$

$(TSAN_DIR)/$(CONFIGURED): scripts/install-deps.sh
	@scripts/install-deps.sh
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_OPTIMIZE)" \
		-DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(TSAN_FLAGS)"
	@touch $@

tsan: $(TSAN_DIR)/$(CONFIGURED)
	cmake --build $(TSAN_DIR) -j$(JOBS) --target sketchpad-relay $(addprefix tests-,$(TSAN_FOLDERS))
	$(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j$(JOBS) -L '$(TSAN_LABELS)'

# ---- fuzzing ----
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

$(FUZZ_DIR)/$(CONFIGURED): scripts/install-deps.sh
	@scripts/install-deps.sh
	cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

# The committed corpus first (each input once, under the sanitizers), then new inputs.
fuzz: $(FUZZ_DIR)/$(CONFIGURED)
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	ctest --test-dir $(FUZZ_DIR) --output-on-failure
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)
