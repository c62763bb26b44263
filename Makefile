# Wrappers for the three things a user does: run, test, bench.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
WERROR := $(if $(CI),-DCORVANTHIS_WERROR=ON,)

.PHONY: run test bench setup build-dev build-release clean

setup:
	scripts/setup

build-dev: setup
	cmake --preset dev $(WERROR) >/dev/null
	cmake --build --preset dev -j $(JOBS)

build-release: setup
	cmake --preset release -DCORVANTHIS_TESTS=OFF -DCORVANTHIS_BENCH=OFF >/dev/null
	cmake --build --preset release -j $(JOBS) --target corvanthis

run: build-release
	./build/release/src/shell/corvanthis $(ARGS)

test: build-dev
	cd build/dev && ../../tests/support/run-ctest -j $(JOBS)
	@if [ -f frontend/package.json ]; then cd frontend && npm test; fi

bench: setup
	cmake --preset release -DCORVANTHIS_TESTS=ON -DCORVANTHIS_BENCH=ON >/dev/null
	cmake --build --preset release -j $(JOBS)
	cmake --build --preset release --target bench

clean:
	rm -rf build
