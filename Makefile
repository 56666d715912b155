BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all bootstrap configure build test demo install package format format-check clean

# make's own chatter (Entering/Leaving directory) off, also in the makes cmake starts; the
# build's progress stays.
MAKEFLAGS += --no-print-directory

all: build

bootstrap:
	./scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer; the first report
# fails its test and ends the run.
sanitize: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNELK_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900 --stop-on-failure

# Each fuzz harness for SECONDS seconds (libFuzzer, clang).
fuzz: bootstrap
	./scripts/fuzz $(SECONDS)

demo: build
	./scripts/demo $(BUILD_DIR)

# make install PREFIX=$$HOME/.local installs without root; the default prefix is /usr/local.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# nelk_<version>_amd64.deb in the build folder.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# The sources as .clang-format says; format-check fails on a file that differs.
FORMAT_FILES = git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
	'addin/*.cpp' 'addin/*.h'
format: bootstrap
	$(FORMAT_FILES) | xargs clang-format -i
format-check: bootstrap
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz
