# Zuzorir build entry points.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

ASAN_BUILD ?= build-asan
# Sanitizer options of `make asan`: every report fails its test.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:$(ASAN_OPTIONS) \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0:$(LSAN_OPTIONS) \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$(UBSAN_OPTIONS)

.PHONY: all deps configure build run test bench fuzz asan clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program beside the local demo broker, which its connection form offers.
run: build
	@scripts/run-with-demo-broker $(BUILD)/bin/demo-broker $(BUILD)/bin/zuzorir

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

bench: build
	@scripts/run-benches $(BUILD)

fuzz: deps
	@scripts/run-fuzz

# The whole program and every test with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of its own.
asan: deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DZZ_SANITIZE=ON -DZZ_BUILD_BENCH=OFF $(CMAKE_FLAGS); fi
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && $(ASAN_ENV) ctest -j $(JOBS) --output-on-failure --timeout 1800

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
