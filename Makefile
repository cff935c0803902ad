# Entry points: `make test` (everything CI runs), `make build`, `make bench`.
# Each target first runs the dependency step, which does nothing when its
# stamp is current.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps build build-linux build-windows test test-linux test-windows bench fuzz clean

all: build

deps:
	@scripts/deps.sh

build-linux: deps
	@cmake --preset linux >/dev/null
	@cmake --build --preset linux -j $(JOBS)

build-windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

build: build-linux build-windows

# All three tiers: unit and bed (native), windows (the cross build under Wine).
# Both suites run even when the first fails; the target fails if either did.
test: build
	@status=0; \
	(cd build/linux && ctest --output-on-failure -j $(JOBS)) || status=1; \
	(cd build/windows && ctest --output-on-failure) || status=1; \
	exit $$status

test-linux: build-linux
	@cd build/linux && ctest --output-on-failure -j $(JOBS)

test-windows: build-windows
	@cd build/windows && ctest --output-on-failure

# Benchmarks print their figures (native build; the tunnel benchmark needs
# root for the test bed).
bench: build-linux
	@build/linux/bench/orvo_wireguard_bench
	@if [ $$(id -u) -eq 0 ]; then bench/tunnel/run.sh build/linux; else echo "tunnel benchmark skipped: needs root"; fi

# libFuzzer targets, a bounded run of each (not part of `make test`).
fuzz: deps
	@scripts/fuzz.sh

clean:
	rm -rf build/linux build/linux-asan build/windows build/fuzz
