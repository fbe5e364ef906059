# make run     installs missing Debian packages, builds the two programs in build/ and starts sketchpad
# make test    installs missing Debian packages, builds and runs every test with CTest
# make bench   builds and runs the benchmarks against ncat --broker and a plain loopback
# make package builds the Debian package build/sketchpad_<version>_<arch>.deb

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The build's own makes need not announce every folder they enter.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build run test bench package clean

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

package: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target package

clean:
	rm -rf $(BUILD_DIR)
