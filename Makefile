# Drives CMake and CTest; the build itself is described in CMakeLists.txt.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all test demo clean

all:
	cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Tries the client against the demo transaction server.
demo: all
	@demo/run $(BUILD)

clean:
	rm -rf $(BUILD)
