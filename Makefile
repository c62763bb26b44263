# Wrappers for the three things a user does: run, test, bench.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
# Debug builds of one tree in different folders share compiled objects.
export CCACHE_NOHASHDIR := 1
WERROR := $(if $(CI),-DCORVANTHIS_WERROR=ON,)

.PHONY: run test bench fuzz setup build-dev build-release clean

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

# Each libFuzzer target for FUZZ_SECONDS (clang 19; not part of CI). New
# inputs go to build/fuzz/corpus/<target>; the seeds in tests/fuzz/corpus stay.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS := json stream mcp_lines
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/crashes/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/$$t/ \
	    build/fuzz/corpus/$$t tests/fuzz/corpus/$$t 2>build/fuzz/$$t.log \
	    || { tail -40 build/fuzz/$$t.log; exit 1; }; \
	  grep -E "^(Done|stat::average_exec_per_sec|stat::peak_rss_mb)" build/fuzz/$$t.log; \
	done

clean:
	rm -rf build
