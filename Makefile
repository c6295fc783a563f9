# make run   installs what is missing, builds, starts the service in the foreground
# make test  the same, then the whole suite (unit tests under ASan+UBSan, system tests)
# make bench the benchmarks on the optimised build, ending with a table of every ratio
#            against its floor (exit status 1 when one is missed)

JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release

.PHONY: deps asan release run test bench clean

deps:
	@scripts/install-deps

$(ASAN_DIR)/build.ninja: | deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON

$(REL_DIR)/build.ninja: | deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

release: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

run: release
	scripts/run-service $(REL_DIR)

test: asan
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Every program runs (a failing one is reported and counts as a miss); the closing
# table lists each ratio's median against its floor, and the target fails on a miss.
bench: release
	@table=$$(mktemp); status=0; \
	for b in $(REL_DIR)/bench/*_bench; do echo "== $$b"; \
	  VANTOREL_BENCH_TABLE=$$table $$b || { echo "$$b failed"; status=1; }; done; \
	scripts/bench-table $$table || status=1; rm -f $$table; exit $$status

clean:
	rm -rf build
