# Drives CMake, CTest and the package build; the build itself is described in
# CMakeLists.txt.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
DEB_BUILD ?= build-deb
FUZZ_BUILD ?= build-fuzz
CLANGXX ?= clang++-14
JOBS ?= $(shell nproc)
CLANG_FORMAT ?= clang-format-14
RUN_CLANG_TIDY ?= run-clang-tidy-14
CPPCHECK ?= cppcheck
SANITIZERS = -fsanitize=address,undefined -fno-omit-frame-pointer
CXX_SOURCES = $(wildcard src/*.cpp common/*.cpp tests/*/*.cpp demo/*.cpp)
SOURCES = $(CXX_SOURCES) $(wildcard src/*.h common/*.h demo/*.h tests/*/*.h bench/*.c)
VERSION := $(shell grep -o -m1 'txclient VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
# One build for every target, warnings as errors, so that none rebuilds
# what another built; WERROR=OFF makes them warnings again.
WERROR ?= ON
CONFIGURE = cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=$(WERROR)

.PHONY: all test arch-test kernel-test kernel-forgers sanitize fuzz costs format-check lint deb deb-again installed-test check demo clean

all:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# Each stage of the tests keeps CTest's output and why tests skipped, for
# the summary of make check. The slower stages give the tests' time bounds
# a factor: the bounds are the same promises, on a slower machine.
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)
test: all
	: >$(BUILD)/skipped.txt
	TXCLIENT_TEST_SKIPS=$(CURDIR)/$(BUILD)/skipped.txt $(CTEST) --test-dir $(BUILD) | \
		tee $(BUILD)/ctest-output.txt; exit $${PIPESTATUS[0]}

# The tests that drive the programs again, against the client and the demo
# server built with Debian's cross compilers for each other release
# architecture of Debian 12, through qemu where they are not this machine's;
# an architecture whose tools cannot be had is skipped, with the reason.
ARCHITECTURES = i386 arm64 armhf armel ppc64el s390x riscv64 mipsel mips64el
arch-test: all
	tests/under_arch $(BUILD) $(ARCHITECTURES)

# The tests of the reply check and the rating again, under Debian's own
# kernels in qemu: Debian 12's 6.1 and Debian 13's 6.12. Each is skipped,
# with the reason, where it cannot be had.
KERNELS = 6.1 6.12
kernel-test: all
	tests/under_kernel $(BUILD) $(KERNELS)

# bench/forgers under the same kernels; see bench/README.md.
kernel-forgers: all
	BENCH_BUILD=build-bench bench/forgers --build-only
	KERNEL_COMMAND="$(CURDIR)/bench/forgers --built $(CURDIR)/build-bench" \
		tests/under_kernel $(BUILD) $(KERNELS)

# The whole suite again, with the client and the tests built with sanitizers;
# any report fails the run. The sanitizers need the shared C++ runtime.
sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DTXCLIENT_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Debug \
		-DTXCLIENT_STATIC_RUNTIME=OFF \
		-DCMAKE_CXX_FLAGS="$(SANITIZERS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZERS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	: >$(SANITIZE_BUILD)/skipped.txt
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		TXCLIENT_TEST_TIME_FACTOR=3 TXCLIENT_TEST_SKIPS=$(CURDIR)/$(SANITIZE_BUILD)/skipped.txt \
		$(CTEST) --test-dir $(SANITIZE_BUILD) | \
		tee $(SANITIZE_BUILD)/ctest-output.txt; exit $${PIPESTATUS[0]}

# What other users' bytes reach, under libFuzzer with the sanitizers: the
# demo server's protocol, the client's hold rule and its reading of standard
# input, and the demo server's whole service under its simulated kernel,
# side by side, each a fixed number of runs from its seed corpus in
# tests/fuzz/, new inputs kept in the build's folder; any crash, leak or
# report fails it (tests/fuzz/run_targets). Skipped, with the reason, where
# clang's fuzzer runtime cannot be had (Debian: clang-14, libclang-rt-14-dev).
FUZZ_RUNS ?= 100000
FUZZ_TARGETS ?= demo-protocol hold input demo-service
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
fuzz:
	@rm -rf $(FUZZ_BUILD)/skipped-because $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/*-corpus && mkdir -p $(FUZZ_BUILD)
	@echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' | \
		$(CLANGXX) -fsanitize=fuzzer -x c++ - -o $(FUZZ_BUILD)/probe 2>/dev/null || \
		{ echo "clang's fuzzer runtime cannot be had here ($(CLANGXX) -fsanitize=fuzzer fails)" \
			>$(FUZZ_BUILD)/skipped-because; cat $(FUZZ_BUILD)/skipped-because; }
	@[ -s $(FUZZ_BUILD)/skipped-because ] || { \
		cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(CLANGXX) -DTXSERVER_DEMO_FUZZ=ON \
			-DBUILD_TESTING=OFF -DTXCLIENT_STATIC_RUNTIME=OFF -DCMAKE_BUILD_TYPE=Debug \
			-DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" >/dev/null && \
		cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%-fuzz) >/dev/null && \
		tests/fuzz/run_targets $(FUZZ_BUILD) $(FUZZ_RUNS) $(FUZZ_TARGETS); }

format-check:
	$(CLANG_FORMAT) --dry-run -Werror $(SOURCES)

# clang-tidy with the checks in .clang-tidy, over the program, the demo server
# and the tests, as the build compiles them, but for the preloaded libraries,
# which defines the C library's own functions with the C library's own names;
# then cppcheck over every C and C++ source. The static analyzer, three
# quarters of clang-tidy's time where it reads the test files, reads the
# programs' code and the tests' harness and fakes; the test files have the
# other checks, and run under the sanitizers. The tests' table rows are read
# through GetParam(), which cppcheck does not follow, so it would call their
# fields unused. The build's commands are GCC's; a GCC warning option that
# clang does not know is no error of the code.
TIDY = $(RUN_CLANG_TIDY) -p $(BUILD) -quiet -j $(JOBS) -extra-arg=-Wno-unknown-warning-option
TIDY_QUIET = grep -v -e 'warnings\? generated\.' -e 'Suppressed [0-9]* warnings' -e '^Use -header-filter' \
	-e 'clang-tidy-14 .*-p='
lint:
	$(CONFIGURE) >/dev/null
	$(TIDY) '$(CURDIR)/(src/[a-z_]+|common/[a-z_]+|demo/[a-z_]+|tests/[a-z]+/(?!failing_allocator|stopping_calls)[a-z_]+(?<!_test))\.cpp$$' \
		2>&1 | $(TIDY_QUIET); test $${PIPESTATUS[0]} -eq 0
	$(TIDY) -checks=-clang-analyzer-* '$(CURDIR)/tests/[a-z]+/[a-z_]+_test\.cpp$$' 2>&1 | $(TIDY_QUIET); \
		test $${PIPESTATUS[0]} -eq 0
	$(CPPCHECK) --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ \
		--enable=warning,style,performance,portability --library=posix --library=googletest \
		--suppress='unusedStructMember:tests/*' -I src -I common -I tests/harness -I tests/client -I tests/demo \
		$(CXX_SOURCES)
	$(CPPCHECK) --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
		--library=posix $(wildcard bench/*.c)

# The Debian package of the client and its manual page, built by debhelper
# from a copy of the sources, with the tests debian/rules runs at build;
# then lintian, which must find no error and no warning. The package's
# version and date, and the time of every file in it, come from
# debian/changelog, so two builds give the same file.
deb:
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/txclient-$(VERSION)
	tar -c --exclude='./build*' --exclude=./.git . | tar -x -C $(DEB_BUILD)/txclient-$(VERSION)
	cd $(DEB_BUILD)/txclient-$(VERSION) && \
		dpkg-buildpackage -b -us -uc -J$(JOBS) >../dpkg-buildpackage.log 2>&1 || \
		{ cat ../dpkg-buildpackage.log; exit 1; }
	lintian --fail-on error,warning --info $(DEB_BUILD)/txclient_$(VERSION)_*.deb 2>&1 | \
		grep -v 'running with root privileges is not recommended'; test $${PIPESTATUS[0]} -eq 0
	@echo "Built $$(ls $(DEB_BUILD)/txclient_$(VERSION)_*.deb)"

# The package's as-installed test (debian/tests), as Debian runs it on every
# upload, with autopkgtest on this machine (root only): it builds the
# package, installs it there and removes it again after, unless it was
# installed before. Not a stage of make check, as it changes the machine.
installed-test: deb
	@installed=$$(dpkg-query -W -f='$${Status}' txclient 2>/dev/null | grep -c 'install ok installed'); \
	autopkgtest $(DEB_BUILD)/txclient_$(VERSION)_*.deb $(CURDIR) -- null; status=$$?; \
	if [ "$$installed" = 0 ] && dpkg-query -W txclient >/dev/null 2>&1; then \
		dpkg --purge txclient >/dev/null; \
	fi; \
	exit $$status

# The package built again in another folder, without its tests, is the same
# file, byte for byte.
deb-again:
	DEB_BUILD_OPTIONS=nocheck $(MAKE) deb DEB_BUILD=$(DEB_BUILD)-again >/dev/null
	cmp $(DEB_BUILD)/txclient_$(VERSION)_*.deb $(DEB_BUILD)-again/txclient_$(VERSION)_*.deb
	@echo "The package built twice is the same file"

# The costs that noise cannot move, for a create and a rating, against the
# baseline client of bench/ and the allowances that bench/README.md states:
# system calls by name, instructions, page faults and peak memory. The timed
# rows are bench/run's alone.
BENCH_RUN ?= bench/run
costs:
	mkdir -p $(BENCH_BUILD)
	$(BENCH_RUN) --costs 2>&1 | tee $(BENCH_BUILD)/costs.txt; exit $${PIPESTATUS[0]}

# Everything CI checks. Every stage runs, also after one has failed; the
# last lines say how each went. Stages that share a build run one after
# another in a lane; the lanes marked + use $(BUILD), made once first. Where
# there are the processors, the lanes run side by side. SKIP names stages to
# leave out of one run, as in `make check SKIP=kernel-test`.
LANES = format-check fuzz costs sanitize deb,deb-again +lint +test +arch-test +kernel-test
SKIP ?=
check:
	@FUZZ_BUILD=$(FUZZ_BUILD) DEB_BUILD=$(DEB_BUILD) BENCH_BUILD=$(BENCH_BUILD) \
		tests/run_check $(BUILD) $(SANITIZE_BUILD) "$(SKIP)" $(LANES)

# Tries the client against the demo transaction server. Builds only the two
# programs, so GoogleTest is not needed, and shows the build's output only if
# it fails. Where port 8000 is taken, the one line of demo/run says so.
demo:
	@echo "Building txclient and the demo server in $(BUILD)/ ..."
	@log=$$(mktemp) && \
	{ $(CONFIGURE) && cmake --build $(BUILD) -j $(JOBS) --target txclient txserver-demo; } \
		>"$$log" 2>&1; \
	status=$$?; [ $$status -eq 0 ] || cat "$$log"; rm -f "$$log"; [ $$status -eq 0 ]
	@demo/run $(BUILD) || { status=$$?; [ $$status -eq 3 ] || exit $$status; }

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BENCH_BUILD) $(DEB_BUILD) $(DEB_BUILD)-again $(FUZZ_BUILD)
