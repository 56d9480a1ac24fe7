# Thin wrapper over CMake.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR = $(DESTDIR)$(PREFIX)/bin
MAN1DIR = $(DESTDIR)$(PREFIX)/share/man/man1
PROGRAMS = thermlet_ds2480b thermlet_passive thermlet_sim

.PHONY: all configure check fuzz programs demo bench install uninstall clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every fuzz target under clang's libFuzzer, FUZZ_SECONDS each (default 60),
# in a build of its own (FUZZ_BUILD, default build-fuzz).
fuzz:
	bash tests/fuzz/run.sh

# The demo and the installation need only the programs, not the tests.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

demo: programs
	THERMLET_BUILD=$(BUILD) bash examples/demo.sh

# The programs against the simulator in timing mode, beside the line's own
# limit; slow and bound to the clock, so not part of check.
BENCH_TARGETS = thermlet_ds2480b thermlet_passive thermlet_bench thermlet_bench_run thermlet_bench_ref
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@if cmake --build $(BUILD) --target help | grep thermlet_bench_micro >/dev/null; then \
	  cmake --build $(BUILD) -j $(JOBS) --target thermlet_bench_micro && $(BUILD)/bench/thermlet_bench_micro; \
	else echo "Google Benchmark not found: micro-benchmarks skipped"; fi
	$(BUILD)/bench/thermlet_bench --programs $(BUILD)

# Both programs share one manual page; the links let man find it under
# either name.
install: programs
	install -d $(BINDIR) $(MAN1DIR)
	install -m 755 $(addprefix $(BUILD)/,$(PROGRAMS)) $(BINDIR)
	install -m 644 docs/thermlet.1 docs/thermlet_sim.1 $(MAN1DIR)
	ln -sf thermlet.1 $(MAN1DIR)/thermlet_ds2480b.1
	ln -sf thermlet.1 $(MAN1DIR)/thermlet_passive.1

uninstall:
	rm -f $(addprefix $(BINDIR)/,$(PROGRAMS))
	rm -f $(addprefix $(MAN1DIR)/,thermlet.1 thermlet_sim.1 thermlet_ds2480b.1 thermlet_passive.1)

clean:
	rm -rf $(BUILD)
