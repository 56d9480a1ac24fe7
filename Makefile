# Thin wrapper over CMake.
BUILD ?= build
NATIVE_BUILD ?= build
CMAKE_FLAGS ?=
# One job a core, as far as the available memory allows (tools/jobs.sh);
# JOBS=n on the command line or in the environment sets it.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell sh $(CURDIR)/tools/jobs.sh)
endif
PREFIX ?= /usr/local
DESTDIR ?=
# Configuration files go to /etc for the system's own prefixes, /usr and
# /usr/local, where the units, logrotate and the documentation look for
# them; under any other prefix to PREFIX/etc.
SYSCONFDIR ?= $(if $(filter /usr /usr/local,$(PREFIX)),/etc,$(PREFIX)/etc)
BINDIR = $(DESTDIR)$(PREFIX)/bin
MAN1DIR = $(DESTDIR)$(PREFIX)/share/man/man1
UNITDIR = $(DESTDIR)$(PREFIX)/lib/systemd/system
SYSUSERSDIR = $(DESTDIR)$(PREFIX)/lib/sysusers.d
COMPLETIONDIR = $(DESTDIR)$(PREFIX)/share/bash-completion/completions
LOGROTATEDIR = $(DESTDIR)$(SYSCONFDIR)/logrotate.d
DEFAULTDIR = $(DESTDIR)$(SYSCONFDIR)/default
PROGRAMS = thermlet_ds2480b thermlet_passive thermlet_w1 thermlet_sim
# The simulator's stand-in for the kernel's w1 connector, preloaded into
# thermlet_w1 to try it without hardware.
SIM_W1_LIBRARY = thermlet_sim_w1.so
# Built only where libmosquitto is: what --mqtt loads.
MQTT_MODULE = thermlet_mqtt.so
LIBDIR = $(DESTDIR)$(PREFIX)/lib/thermlet
UNITS = thermlet.service thermlet.timer thermlet-logger.service

# ARCH=arm64 or ARCH=armhf cross-builds with Debian's cross compilers, in a
# build directory of its own and without the tests, which cannot run there.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH ?= $(HOST_ARCH)
TRIPLET_amd64 = x86_64-linux-gnu
TRIPLET_arm64 = aarch64-linux-gnu
TRIPLET_armhf = arm-linux-gnueabihf
TRIPLET = $(TRIPLET_$(ARCH))
STRIP ?= strip
CROSS_FLAGS =
TESTS = ON
ifneq ($(ARCH),$(HOST_ARCH))
ifeq ($(TRIPLET),)
$(error ARCH=$(ARCH): amd64, arm64 or armhf)
endif
BUILD = build-$(ARCH)
CROSS_FLAGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(TRIPLET).cmake -DTHERMLET_TESTS=OFF
TESTS = OFF
STRIP = $(TRIPLET)-strip
endif

.PHONY: all configure deps check-configure check fuzz programs demo bench install uninstall clean \
	deb deb-check cross-check

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CROSS_FLAGS) $(CMAKE_FLAGS)

# What the tests and the package builds need, from tools/deps.sh: installed
# when root or sudo -n may, else the apt-get line to run.
# THERMLET_DEPS_INSTALL=no only prints it.
deps:
	@THERMLET_DEPS_INSTALL=$(THERMLET_DEPS_INSTALL) bash tools/deps.sh check

# The tests need GoogleTest, which make and make demo do without: make check
# configures them, also in a build directory configured before without them.
# It goes on when something could not be installed: ctest marks a test whose
# tools are missing as skipped, and the list after it says why. Without
# GoogleTest it stops, and leaves the directory to build the programs alone.
check-configure:
	@THERMLET_DEPS_INSTALL=$(THERMLET_DEPS_INSTALL) bash tools/deps.sh check \
	  || echo "deps: going on without them; the tests that need them skip"
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	  flags="$(CROSS_FLAGS) $(CMAKE_FLAGS)"; \
	elif ! grep -q '^THERMLET_TESTS:[A-Z]*=$(TESTS)$$' $(BUILD)/CMakeCache.txt; then \
	  flags=; \
	else exit 0; fi; \
	cmake -S . -B $(BUILD) $$flags -DTHERMLET_TESTS=$(TESTS) \
	  || { cmake -S . -B $(BUILD) -DTHERMLET_TESTS=AUTO >/dev/null 2>&1; exit 1; }

check: check-configure
	@echo "make check: $(JOBS) jobs at once (JOBS=n sets it)"
	cmake --build $(BUILD) -j $(JOBS)
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	bash tests/skip_reasons.sh $(BUILD); exit $$status

# Every fuzz target under clang's libFuzzer, FUZZ_SECONDS each (default 60),
# in a build of its own (FUZZ_BUILD, default build-fuzz).
fuzz:
	JOBS=$(JOBS) bash tests/fuzz/run.sh

# The demo and the installation need only the programs, not the tests; the
# demo also the library that leads thermlet_w1 to the simulator.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS) w1_netlink_shim

demo: programs
	THERMLET_BUILD=$(BUILD) THERMLET_LOG_DIR=$(BUILD) bash examples/demo.sh

# The programs against the simulator in timing mode, beside the line's own
# limit; slow and bound to the clock, so not part of check.
BENCH_TARGETS = thermlet_ds2480b thermlet_passive thermlet_w1 thermlet_bench thermlet_bench_run thermlet_bench_ref thermlet_bench_stop thermlet_bench_w1
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@if cmake --build $(BUILD) --target help | grep thermlet_bench_micro >/dev/null; then \
	  cmake --build $(BUILD) -j $(JOBS) --target thermlet_bench_micro && $(BUILD)/bench/thermlet_bench_micro; \
	else echo "Google Benchmark not found: micro-benchmarks skipped"; fi
	@if cmake --build $(BUILD) --target help | grep thermlet_bench_mqtt >/dev/null; then \
	  cmake --build $(BUILD) -j $(JOBS) --target thermlet_bench_mqtt; \
	else echo "built without libmosquitto: the MQTT table is skipped"; fi
	@status=0; \
	$(BUILD)/bench/thermlet_bench --programs $(BUILD) || status=1; \
	$(BUILD)/bench/thermlet_bench_stop --programs $(BUILD) || status=1; \
	$(BUILD)/bench/thermlet_bench_w1 $(BUILD) || status=1; \
	if [ -x $(BUILD)/bench/thermlet_bench_mqtt ]; then $(BUILD)/bench/thermlet_bench_mqtt || status=1; fi; \
	if [ $$status -ne 0 ]; then echo "bench: a row missed its target (marked with !)"; fi; \
	exit $$status

# The programs share one manual page; the links let man find it under
# each name. The units name the programs by their installed path.
install: programs
	install -d $(BINDIR) $(MAN1DIR) $(UNITDIR) $(SYSUSERSDIR) $(COMPLETIONDIR) \
	  $(LOGROTATEDIR) $(DEFAULTDIR)
	install -m 755 -s --strip-program=$(STRIP) $(addprefix $(BUILD)/,$(PROGRAMS)) $(BINDIR)
	install -d $(LIBDIR)
	install -m 644 $(BUILD)/$(SIM_W1_LIBRARY) $(LIBDIR)
	$(STRIP) --strip-unneeded -R .comment $(LIBDIR)/$(SIM_W1_LIBRARY)
	if [ -f $(BUILD)/$(MQTT_MODULE) ]; then \
	  install -m 644 $(BUILD)/$(MQTT_MODULE) $(LIBDIR) && \
	  $(STRIP) --strip-unneeded -R .comment $(LIBDIR)/$(MQTT_MODULE); \
	else rm -f $(LIBDIR)/$(MQTT_MODULE); fi
	install -m 644 docs/thermlet.1 docs/thermlet_sim.1 $(MAN1DIR)
	ln -sf thermlet.1 $(MAN1DIR)/thermlet_ds2480b.1
	ln -sf thermlet.1 $(MAN1DIR)/thermlet_passive.1
	ln -sf thermlet.1 $(MAN1DIR)/thermlet_w1.1
	for unit in $(UNITS); do \
	  sed -e 's|@BINDIR@|$(PREFIX)/bin|g' -e 's|@SYSCONFDIR@|$(SYSCONFDIR)|g' \
	    packaging/systemd/$$unit >$(UNITDIR)/$$unit && chmod 644 $(UNITDIR)/$$unit || exit 1; \
	done
	install -m 644 packaging/systemd/thermlet.sysusers $(SYSUSERSDIR)/thermlet.conf
	install -m 644 packaging/systemd/thermlet.default $(DEFAULTDIR)/thermlet
	install -m 644 packaging/logrotate/thermlet $(LOGROTATEDIR)/thermlet
	install -m 644 packaging/bash-completion/thermlet $(COMPLETIONDIR)/thermlet_ds2480b
	ln -sf thermlet_ds2480b $(COMPLETIONDIR)/thermlet_passive
	ln -sf thermlet_ds2480b $(COMPLETIONDIR)/thermlet_w1

uninstall:
	rm -f $(addprefix $(BINDIR)/,$(PROGRAMS))
	rm -f $(LIBDIR)/$(SIM_W1_LIBRARY) $(LIBDIR)/$(MQTT_MODULE)
	-rmdir $(LIBDIR) 2>/dev/null
	rm -f $(addprefix $(MAN1DIR)/,thermlet.1 thermlet_sim.1 thermlet_ds2480b.1 thermlet_passive.1 thermlet_w1.1)
	rm -f $(addprefix $(UNITDIR)/,$(UNITS))
	rm -f $(SYSUSERSDIR)/thermlet.conf $(DEFAULTDIR)/thermlet $(LOGROTATEDIR)/thermlet
	rm -f $(addprefix $(COMPLETIONDIR)/,thermlet_ds2480b thermlet_passive thermlet_w1)

# The Debian package of ARCH (default: this machine's) in $(BUILD), and its
# checks: the file list, Depends, lintian.
deb: programs
	rm -rf $(BUILD)/deb-stage
	$(MAKE) --no-print-directory install DESTDIR=$(abspath $(BUILD))/deb-stage PREFIX=/usr
	bash packaging/deb/build.sh $(ARCH) $(BUILD)/deb-stage $(BUILD) "$(TRIPLET)" "$(STRIP)"

deb-check: deb
	bash packaging/deb/check.sh $(ARCH) $(BUILD)

# The cross-built programs of ARCH under qemu-user against the native
# simulator, beside the native programs.
cross-check: programs
	$(MAKE) --no-print-directory programs ARCH=$(HOST_ARCH) BUILD=$(NATIVE_BUILD)
	bash tests/cross/check.sh $(ARCH) $(BUILD) $(NATIVE_BUILD)

clean:
	rm -rf $(BUILD)
