# Drives CMake and CTest; the build itself is described in CMakeLists.txt.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all test clean

all:
	cmake -S . -B $(BUILD) -DTXCLIENT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
