# Quick start: `make run` and `make test`. Everything else is plain CMake underneath.
SHELL := /bin/bash
JOBS ?= 2

BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
BENCH_BUILD_DIR ?= build-bench
PKG_BUILD_DIR ?= build-pkg
ASAN_BUILD_DIR ?= build-asan
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# `make test` builds the fuzz targets with clang too and runs each this long, so that the fuzz
# build cannot break unseen.
FUZZ_TEST_SECONDS ?= 5
FUZZ_TARGETS := fuzz_extract fuzz_charset fuzz_http_reply fuzz_http_reply_loopback \
                fuzz_proxylist fuzz_source_entries fuzz_gateway_request

# The tests point the program at a list site on this port of 127.0.0.1: below the kernel's
# ephemeral range (32768 and up) and below the ports tests reserve for their servers, so that no
# socket bound to port 0 and no outgoing connection of a test running beside holds it.
TEST_PORT ?= 27651
# The benchmarks' program reads the sample list site on this port.
BENCH_PORT ?= 47653
# `make run` (the demo) and the screenshot run against the sample list site on this port.
DEMO_PORT ?= 47652
DEMO_BUILD_DIR ?= build-demo

RUN_PACKAGES := cmake make g++ pkg-config qt6-base-dev qt6-qpa-plugins libxcb1-dev \
                libcurl4-openssl-dev libicu-dev fonts-wqy-zenhei libasio-dev libglib2.0-dev \
                gsettings-desktop-schemas libloc-dev libloc1 libloc-database \
                libpsl-dev publicsuffix
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev python3 xvfb xauth xdotool xfwm4 trayer dbus \
                 x11-utils xclip desktop-file-utils imagemagick openssl
BENCH_PACKAGES := $(RUN_PACKAGES) libbenchmark-dev python3 curl xvfb xauth xdotool x11-utils
# The proxy check's tests and benchmark run these proxy servers on loopback.
PROXY_SERVER_PACKAGES := tinyproxy-bin dante-server microsocks
TEST_PACKAGES += $(PROXY_SERVER_PACKAGES)
BENCH_PACKAGES += $(PROXY_SERVER_PACKAGES)
# The check at scale makes a network namespace (ip) and drops a range of addresses there (nft).
BENCH_PACKAGES += iproute2 nftables
FUZZ_PACKAGES := $(RUN_PACKAGES) clang libclang-rt-14-dev
# make test builds and runs the fuzz targets too.
TEST_PACKAGES += clang libclang-rt-14-dev
# The demo's working proxies for the proxy check; tinyproxy-bin has no system service.
DEMO_PACKAGES := $(RUN_PACKAGES) python3 tinyproxy-bin microsocks openssl
SCREENSHOT_PACKAGES := $(RUN_PACKAGES) python3 xvfb xauth xdotool xfwm4 trayer dbus x11-utils \
                       xclip imagemagick tinyproxy-bin microsocks
# dpkg-shlibdeps (dpkg-dev) works out the .deb's library dependencies.
PACKAGE_PACKAGES := $(RUN_PACKAGES) dpkg-dev
# The install tests validate the menu entry and metainfo, and build and install the .deb.
TEST_PACKAGES += appstream dpkg-dev
# The gateway's tests drive it with curl; the system proxy's tests read the desktop's settings
# back with gsettings (libglib2.0-bin) and kreadconfig5 (libkf5config-bin).
TEST_PACKAGES += curl libglib2.0-bin libkf5config-bin

.PHONY: run test test-sanitize bench fuzz build demo screenshot clean

# The program against the bundled sample list site (the demo below): the product's own list site
# is a reserved .example host that never answers.
run: demo

# The program with the product's own settings, as `make package` and `cmake --install` have them.
build: deps-run
	cmake -S . -B $(BUILD_DIR) -DQUILLBOX_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: deps-test
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_WARNINGS_AS_ERRORS=ON \
	      -DQUILLBOX_PROXY_SOURCE_HOST=127.0.0.1 -DQUILLBOX_PROXY_SOURCE_PORT=$(TEST_PORT) \
	      -DQUILLBOX_CHECK_URL=http://127.0.0.1:$(TEST_PORT)/proxy/index.php
	cmake --build $(TEST_BUILD_DIR) -j$(JOBS)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)

# The unit tests again with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, the
# Qt suites too: any report fails its test. The end-to-end and package tests are left out (they
# drive the whole program on a display, and install it; the main run has them).
test-sanitize: deps-test
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_WARNINGS_AS_ERRORS=ON \
	      -DQUILLBOX_SANITIZE=ON \
	      -DQUILLBOX_PROXY_SOURCE_HOST=127.0.0.1 -DQUILLBOX_PROXY_SOURCE_PORT=$(TEST_PORT) \
	      -DQUILLBOX_CHECK_URL=http://127.0.0.1:$(TEST_PORT)/proxy/index.php
	cmake --build $(ASAN_BUILD_DIR) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j$(JOBS) -LE 'e2e|package'

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_BUILD_TESTS=OFF \
	      -DQUILLBOX_BUILD_BENCH=ON \
	      -DQUILLBOX_PROXY_SOURCE_HOST=127.0.0.1 -DQUILLBOX_PROXY_SOURCE_PORT=$(BENCH_PORT) \
	      -DQUILLBOX_CHECK_URL=http://127.0.0.1:$(BENCH_PORT)/proxy/index.php
	cmake --build $(BENCH_BUILD_DIR) -j$(JOBS)
	$(BENCH_BUILD_DIR)/bench/bench_extract
	$(BENCH_BUILD_DIR)/bench/bench_sources_read
	$(BENCH_BUILD_DIR)/bench/bench_geo
	$(BENCH_BUILD_DIR)/bench/bench_fetch_all
	$(BENCH_BUILD_DIR)/bench/bench_fetch_all_module
	$(BENCH_BUILD_DIR)/bench/bench_check
	$(BENCH_BUILD_DIR)/bench/bench_check_scale
	$(BENCH_BUILD_DIR)/bench/bench_check_table
	$(BENCH_BUILD_DIR)/bench/bench_sources_fetch
	$(BENCH_BUILD_DIR)/bench/bench_sources_memo
	$(BENCH_BUILD_DIR)/bench/bench_gateway
	$(BENCH_BUILD_DIR)/bench/bench_gateway_day
	bench/startup-bench.sh $(BENCH_BUILD_DIR) $(BENCH_PORT)

# Each fuzz target for FUZZ_SECONDS under libFuzzer (clang), from a copy of its seed corpus.
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DQUILLBOX_BUILD_TESTS=OFF -DQUILLBOX_BUILD_FUZZ=ON -DQUILLBOX_SANITIZE=ON
	cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t; cp -n fuzz/corpus/$$t/* $(FUZZ_BUILD_DIR)/corpus/$$t/; \
	    echo "== $$t ($(FUZZ_SECONDS) s)"; \
	    $(FUZZ_BUILD_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	        -print_final_stats=1 $(FUZZ_BUILD_DIR)/corpus/$$t 2> $(FUZZ_BUILD_DIR)/$$t.log \
	        || { tail -n 60 $(FUZZ_BUILD_DIR)/$$t.log; exit 1; }; \
	    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' $(FUZZ_BUILD_DIR)/$$t.log; \
	done

demo: deps-demo
	JOBS=$(JOBS) DEMO_BUILD_DIR=$(DEMO_BUILD_DIR) tools/demo.sh $(DEMO_PORT)

screenshot: deps-screenshot
	JOBS=$(JOBS) DEMO_BUILD_DIR=$(DEMO_BUILD_DIR) tools/screenshot.sh docs/screenshot.png $(DEMO_PORT) docs/check-window.png

# The .deb, built with the product's own settings: -U first drops whatever a test configuration of
# the folder left in its cache.
.PHONY: package
package: deps-package
	cmake -S . -B $(PKG_BUILD_DIR) -U 'QUILLBOX_*' -DCMAKE_BUILD_TYPE=Release \
	      -DQUILLBOX_BUILD_TESTS=OFF
	cmake --build $(PKG_BUILD_DIR) -j$(JOBS)
	rm -rf $(PKG_BUILD_DIR)/package
	cpack --config $(PKG_BUILD_DIR)/CPackConfig.cmake -B $(PKG_BUILD_DIR)/package
	@echo "Package: $$(realpath $(PKG_BUILD_DIR)/package/*.deb)"

# deps-run, deps-test, deps-bench ...: install what RUN_PACKAGES, TEST_PACKAGES ... name.
deps-%:
	@tools/install-deps.sh $($(shell echo '$*' | tr a-z A-Z)_PACKAGES)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR) $(DEMO_BUILD_DIR) $(ASAN_BUILD_DIR) \
	       $(FUZZ_BUILD_DIR) $(PKG_BUILD_DIR)
