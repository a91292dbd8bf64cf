# tarvod: build, test and run. See README.md.
SHELL := /bin/bash
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVOD_WERROR=$(WERROR)
# Each build compiles the sources of one target together (a unity build: from scratch it takes
# a third less processor time) and keeps line tables rather than full debug information: they
# are what backtraces and the sanitizers' reports need, and full information took a third of
# every compile. To debug with variables, configure a build of your own (BUILD_TYPE=Debug).
CMAKE_FLAGS += -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# ccache, when installed, keeps each build's objects for the next run of the same build. Paths
# below the checkout are hashed relative to it, so that another clone of the tree (a CI run's,
# a second worktree) reuses them too.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
endif

# Debian packages the build, the tests and `make run` need.
PACKAGES := build-essential cmake ninja-build pkg-config clang-format ccache \
  libplist-dev libsystemd-dev libcurl4-openssl-dev libre2-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  dbus-daemon systemd util-linux procps bsd-mailx python3 python3-aiosmtpd openssh-server \
  python3-prometheus-client scdoc groff-base clang libnats-dev nats-server openssl

.PHONY: all deps build build-asan build-tsan test test-unit test-asan test-tsan test-deb check-threads run bench \
  bench-e2e bench-fleet format clean install uninstall deb

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	ninja -C build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DTARVOD_SANITIZE=address -DTARVOD_BENCH=OFF >/dev/null
	ninja -C build-asan -j $(JOBS)

# Only what the ThreadSanitizer run takes (the tests labelled threaded and the binaries they
# start).
build-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DTARVOD_SANITIZE=thread -DTARVOD_BENCH=OFF >/dev/null
	ninja -C build-tsan -j $(JOBS) threaded_tests

test-unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The threaded parts (queues, dispatch, listeners) under ThreadSanitizer.
test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L threaded

# clang's thread-safety analysis over the daemon's and the tools' sources, warnings as errors:
# the lock or queue that guards a piece of state is declared beside it
# (src/platform/thread_annotations.h) and checked. The sources are only parsed and analysed
# (cmake/check_threads.py), not compiled to code.
check-threads: deps
	CC=clang CXX=clang++ cmake -S . -B build-threads -G Ninja -DCMAKE_BUILD_TYPE= \
	  -DTARVOD_WERROR=ON -DTARVOD_TESTS=OFF -DTARVOD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS=-Wthread-safety >/dev/null
	python3 cmake/check_threads.py build-threads $(JOBS)

# The whole check, as a pipeline: the three builds take the processors one after another, and
# each stage's tests (which mostly wait on the daemons they start) run beside the next build;
# the thread-safety analysis runs beside the last tests. Each stage's output is printed whole
# when it ends. The stages alone (make test-unit, test-asan, ...) are the same steps.
test:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(DEB_PACKAGES)"
	@$(MAKE) --no-print-directory -j 3 --output-sync=target TEST_PIPELINE=1 test-stages

.PHONY: test-stages
test-stages: check-threads test-unit test-asan test-tsan test-deb

ifdef TEST_PIPELINE
build-asan: build
build-tsan: build-asan
check-threads: build-tsan
endif

bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# The event path end to end (bench/e2e_bench.cc) beside the socket floors and SEC, in one run;
# E2E_ARGS passes options (--events, --rate, --repeat, --only). Needs SEC; the profilers are
# for the profiles the benchmark's comment describes.
BENCH_PACKAGES := sec strace linux-perf
bench-e2e: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_PACKAGES)"
	./build/bench/bench_e2e $(E2E_ARGS)

# The fleet end to end through a three-node NATS cluster on this machine beside libnats's own
# publish/subscribe through it (bench/fleet_bench.cc); FLEET_ARGS passes options (--events,
# --rate, --latency-events, --only).
bench-fleet: build
	./build/bench/bench_fleet $(FLEET_ARGS)

# Starts tarvod in the foreground on the bundled example; everything it writes goes to run/.
run: build
	@mkdir -p run
	./build/src/daemon/tarvod -c examples/tarvod.plist -r examples/rules

# Fuzzing (fuzz/): each target built with clang, libFuzzer, ASan and UBSan in build-fuzz, then
# run for FUZZ_SECONDS over its committed seeds; inputs it finds go to build-fuzz/corpus/TARGET,
# crashes to build-fuzz/artifacts/. fuzz/TARGET.flags adds libFuzzer options for one target and
# fuzz/TARGET.dict is its dictionary of tokens.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := plist_xml plist_binary plist_text context criteria bsm_record event_packet \
  rules_file ssh_log log_line keychain state_file dbus_notification replay_file
FUZZ_PACKAGES := clang libclang-rt-14-dev
.PHONY: fuzz
fuzz: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVOD_FUZZ=ON -DTARVOD_BENCH=OFF >/dev/null
	ninja -C build-fuzz -j $(JOBS) $(FUZZ_TARGETS:%=%_fuzz)
	@mkdir -p build-fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; mkdir -p build-fuzz/corpus/$$t; \
	  ./build-fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/artifacts/$$t- $$(cat fuzz/$$t.flags 2>/dev/null) \
	    $$(test -f fuzz/$$t.dict && echo -dict=fuzz/$$t.dict) \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Installs under DESTDIR$(PREFIX) (the unit and /etc below DESTDIR alone) through the build's
# CMake install rules; an existing /etc/tarvod.d/tarvod.plist is kept.
PREFIX ?= /usr
install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# Removes what the last install with the same DESTDIR wrote (build/install_manifest.txt), except
# the configuration and the rules below /etc/tarvod.d, which belong to the administrator.
uninstall:
	@test -f build/install_manifest.txt || { echo "nothing installed from build/"; exit 1; }
	@grep -v '^/etc/tarvod.d/' build/install_manifest.txt | while read -r f; do \
	  rm -fv "$(DESTDIR)$$f"; done

# The Debian package, built from a copy of this tree's files (committed and new, not ignored)
# so that dpkg-buildpackage writes its results into build-deb/ and nowhere beside the checkout;
# then lintian, which fails the target on any error.
DEB_PACKAGES := debhelper dpkg-dev fakeroot lintian
deb:
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEB_PACKAGES)"
	rm -rf build-deb && mkdir -p build-deb/tarvod
	git ls-files -co --exclude-standard | while read -r f; do [ -e "$$f" ] && echo "$$f"; done | \
	  tar -cf - -T - | tar -xf - -C build-deb/tarvod
	cd build-deb/tarvod && TARVOD_PREBUILT=$(TARVOD_PREBUILT) \
	  DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" dpkg-buildpackage -us -uc -b
	lintian --fail-on error build-deb/*.changes

# The package of the build the unit and integration tests have just passed: its binaries are
# installed as they are (debian/rules, TARVOD_PREBUILT) rather than compiled once more.
test-deb: test-unit
	$(MAKE) --no-print-directory deb TARVOD_PREBUILT=$(CURDIR)/build
	tests/package_test.sh build-deb

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-deb build-fuzz build-threads run
