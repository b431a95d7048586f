# Drives CMake and CTest; the build itself is described in CMakeLists.txt.
SHELL := /bin/bash
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
CLANG_FORMAT ?= clang-format-14
RUN_CLANG_TIDY ?= run-clang-tidy-14
CPPCHECK ?= cppcheck
SANITIZERS = -fsanitize=address,undefined -fno-omit-frame-pointer
CXX_SOURCES = $(wildcard *.cpp tests/*.cpp demo/*.cpp)
SOURCES = $(CXX_SOURCES) $(wildcard *.h tests/*.h bench/*.c)
CONFIGURE = cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=ON

.PHONY: all test sanitize format-check lint check demo clean

all:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again, with the client and the tests built with sanitizers;
# any report fails the run. The sanitizers need the shared C++ runtime.
sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DTXCLIENT_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
		-DTXCLIENT_STATIC_RUNTIME=OFF \
		-DCMAKE_CXX_FLAGS="$(SANITIZERS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZERS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

format-check:
	$(CLANG_FORMAT) --dry-run -Werror $(SOURCES)

# clang-tidy with the checks in .clang-tidy, over the program, the demo server
# and the tests, as the build compiles them; then cppcheck over every C and
# C++ source. The tests' table rows are read through GetParam(), which
# cppcheck does not follow, so it would call their fields unused.
lint:
	$(CONFIGURE) >/dev/null
	$(RUN_CLANG_TIDY) -p $(BUILD) -quiet -j $(JOBS) \
		'$(CURDIR)/(client|owner|main|demo/txserver-demo|tests/[a-z_]+)\.cpp$$' 2>&1 | \
		grep -v -e 'warnings\? generated\.' -e 'Suppressed [0-9]* warnings' -e '^Use -header-filter' \
		-e 'clang-tidy-14 .*-p=' ; test $${PIPESTATUS[0]} -eq 0
	$(CPPCHECK) --quiet --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ \
		--enable=warning,style,performance,portability --library=posix --library=googletest \
		--suppress='unusedStructMember:tests/*' -I . $(CXX_SOURCES)
	$(CPPCHECK) --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
		--library=posix $(wildcard bench/*.c)

# Everything CI checks, the quick checks first, and one line at the end that
# says how it went.
check:
	@for stage in format-check lint test sanitize; do \
		echo "make check: $$stage"; \
		$(MAKE) --no-print-directory $$stage || \
			{ echo "make check: FAILED in $$stage (the stages before it passed)"; exit 1; }; \
	done; \
	echo "make check: all passed: format, lint (clang-tidy, cppcheck)," \
		"$$(ctest --test-dir $(BUILD) -N | sed -n 's/^Total Tests: //p') tests," \
		"and again under AddressSanitizer and UndefinedBehaviorSanitizer"

# Tries the client against the demo transaction server. Builds only the two
# programs, so GoogleTest is not needed, and shows the build's output only if
# it fails.
demo:
	@log=$$(mktemp) && \
	{ $(CONFIGURE) && cmake --build $(BUILD) -j $(JOBS) --target txclient txserver-demo; } \
		>"$$log" 2>&1; \
	status=$$?; [ $$status -eq 0 ] || cat "$$log"; rm -f "$$log"; [ $$status -eq 0 ]
	@demo/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BENCH_BUILD)
