# Drives CMake and CTest; the build itself is described in CMakeLists.txt.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CLANG_FORMAT ?= clang-format-14
SANITIZERS = -fsanitize=address,undefined -fno-omit-frame-pointer
SOURCES = $(wildcard *.cpp *.h tests/*.cpp tests/*.h demo/*.cpp bench/*.c)

.PHONY: all test sanitize format-check check demo clean

all:
	cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=ON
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

# Everything CI checks.
check: test sanitize format-check

# Tries the client against the demo transaction server. Builds only the two
# programs, so GoogleTest is not needed, and shows the build's output only if
# it fails.
demo:
	@log=$$(mktemp) && \
	{ cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=ON && \
	  cmake --build $(BUILD) -j $(JOBS) --target txclient txserver-demo; } >"$$log" 2>&1; \
	status=$$?; [ $$status -eq 0 ] || cat "$$log"; rm -f "$$log"; [ $$status -eq 0 ]
	@demo/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
