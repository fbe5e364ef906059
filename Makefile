# make run     installs missing Debian packages, builds the two programs in build/ and starts sketchpad
# make test    installs missing Debian packages, builds and runs every test with CTest
# make bench   builds and runs the benchmarks against ncat --broker and a plain loopback,
#              then relays that share a room through Redis
# make package builds the Debian package build/sketchpad_<version>_<arch>.deb
# make sanitize builds every test with ASan and UBSan in build-sanitize/ and runs them
# make fuzz     builds the libFuzzer targets with clang in build-fuzz/, runs each FUZZ_SECONDS

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The build's own makes need not announce every folder they enter.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build run test bench package clean sanitize fuzz

deps:
	@scripts/install-deps.sh

# Only warnings and errors of the configure step are shown; the rest goes to a log.
configure: deps
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo > $(BUILD_DIR)/configure.log

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Builds only what it runs; make test and make bench build the rest.
run: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target sketchpad sketchpad-relay
	@scripts/grant-port.sh $(BUILD_DIR)/app/sketchpad $(BUILD_DIR)/app/sketchpad-relay
	$(BUILD_DIR)/app/sketchpad

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	bench/run.sh $(BUILD_DIR)
	bench/cluster.sh $(BUILD_DIR)

package: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target package

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)

# ---- sanitizers ----
SANITIZE_DIR ?= build-sanitize
# Without vptr: its check needs a free descriptor, and some tests take them all on purpose.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined \
	-fno-omit-frame-pointer
# The one leak allowed is inside libdbus (tests/lsan.supp); any finding fails the test.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_DIR) -j$(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j$(JOBS)

# ---- fuzzing ----
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: deps
	cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)
