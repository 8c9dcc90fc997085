# Tovak助手 — top-level build. `make run` and `make test` set up everything
# they need (Debian packages, npm packages, builds) and are quick when repeated.

SHELL := /bin/bash
ROOT := $(abspath .)
BUILD := $(ROOT)/build
BIN := $(BUILD)/bin
# Release: optimised and stripped; `make CMAKE_BUILD_TYPE=Debug` keeps debug symbols.
CMAKE_BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

# Each part adds its own test targets to TEST_TARGETS from its fragment in mk/.
TEST_TARGETS :=

.PHONY: all deps build run test clean
all: build

# ---- set-up -----------------------------------------------------------------
APT_STAMP := $(BUILD)/.apt-stamp
# Before the fragments in mk/: their rules name it as a prerequisite, read when they are included.
CMAKE_STAMP := $(BUILD)/cmake/CMakeCache.txt
$(APT_STAMP): $(filter-out deps/cross.apt deps/bench.apt,$(wildcard deps/*.apt)) scripts/ensure-apt.sh
	@scripts/ensure-apt.sh
	@mkdir -p $(BUILD) && touch $@

deps: $(APT_STAMP) webui-deps

include $(sort $(wildcard mk/*.mk))

# ---- native build (Host and server) -------------------------------------------
$(CMAKE_STAMP): $(APT_STAMP)
	cmake -S . -B $(BUILD)/cmake -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) \
	  -DTOVAK_WEBUI_OUT=$(ROOT)/webui/out -DTOVAK_BIN_DIR=$(BIN) $(CMAKE_EXTRA)

native: $(CMAKE_STAMP) webui-build
	cmake --build $(BUILD)/cmake -j $(JOBS)
.PHONY: native

build: deps native

# ---- the two commands ------------------------------------------------------------
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set)."; \
	  echo "To run headless, try:  xvfb-run make run"; exit 1; fi
	$(BIN)/tovakmate

test: build
	@$(MAKE) --no-print-directory $(TEST_TARGETS)
	@echo "All tests passed."

# Every benchmark in bench/, in turn, on a quiet machine; one table (also written into bench/README.md).
bench: build
	node bench/run-all.mjs
.PHONY: bench

clean:
	rm -rf $(BUILD) webui/out webui/.next
