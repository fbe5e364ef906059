# make run   installs missing Debian packages, builds in build/ and starts the program
# make test  installs missing Debian packages, builds and runs every test with CTest
# make bench builds and runs the benchmarks against ncat --broker and a plain loopback

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	@scripts/grant-port.sh $(BUILD_DIR)/app/sketchpad
	$(BUILD_DIR)/app/sketchpad

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
