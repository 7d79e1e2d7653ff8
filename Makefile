# Front door: `make run` starts the main job on simulated devices, `make test` runs every test.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
CACHE_ROOT ?= $(HOME)/.cache/velmora-qvx
JOBS ?= $(shell nproc)

export PATH := $(HOME)/.cargo/bin:$(PATH)
export CCACHE_DIR := $(CACHE_ROOT)/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE := 2G
export CARGO_TARGET_DIR := $(CACHE_ROOT)/cargo-target
# deps/install.sh keeps its pip cache there too.
export VELMORA_CACHE := $(CACHE_ROOT)

.PHONY: deps configure build build-run run test test-asan bench versions clean format

deps:
	@bash deps/install.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job needs the server program and what it links, not the tests and benchmarks.
build-run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora-qvx-server

versions: build
	@$(BUILD_DIR)/tools/velmora-versions

run: build-run
	@bash tools/run.sh $(BUILD_DIR)

test: build versions
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test under the address and undefined-behaviour sanitizers (undefined behaviour stops the
# test), in build/asan. Apart from `make test`: its build doubles the compile time.
test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

bench: build
	@bash tools/bench.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
