# Quick start: `make run` and `make test`. Everything else is plain CMake underneath.
SHELL := /bin/bash
JOBS ?= 2

BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
BENCH_BUILD_DIR ?= build-bench

# The tests and the demo point the program at a list site on this port of 127.0.0.1.
TEST_PORT ?= 47651

RUN_PACKAGES := cmake make g++ pkg-config qt6-base-dev qt6-qpa-plugins libcurl4-openssl-dev \
                libicu-dev fonts-wqy-zenhei
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev python3 xvfb xauth xdotool xfwm4 trayer dbus \
                 x11-utils xclip desktop-file-utils
BENCH_PACKAGES := $(RUN_PACKAGES) libbenchmark-dev

.PHONY: run test bench build deps-run deps-test deps-bench clean

run: deps-run
	@tools/require-display.sh
	cmake -S . -B $(BUILD_DIR) -DQUILLBOX_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j$(JOBS)
	$(BUILD_DIR)/src/quillbox

build: deps-run
	cmake -S . -B $(BUILD_DIR) -DQUILLBOX_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: deps-test
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_WARNINGS_AS_ERRORS=ON \
	      -DQUILLBOX_PROXY_SOURCE_HOST=127.0.0.1 -DQUILLBOX_PROXY_SOURCE_PORT=$(TEST_PORT)
	cmake --build $(TEST_BUILD_DIR) -j$(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j$(JOBS)

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_BUILD_TESTS=OFF \
	      -DQUILLBOX_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD_DIR) -j$(JOBS)
	$(BENCH_BUILD_DIR)/bench/bench_extract --benchmark_counters_tabular=true

deps-run:
	@tools/install-deps.sh $(RUN_PACKAGES)
deps-test:
	@tools/install-deps.sh $(TEST_PACKAGES)
deps-bench:
	@tools/install-deps.sh $(BENCH_PACKAGES)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR)
