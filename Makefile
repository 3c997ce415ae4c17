# Quick start: `make demo` and `make test` (see README.md).
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build test test-main test-asan test-tsan demo bench soak install deb clean

deps:
	@sh scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

# The whole suite: the normal build, then AddressSanitizer+UBSan and ThreadSanitizer builds.
test: test-main test-asan test-tsan

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600 -LE soak

test-asan: deps
	cmake -S . -B $(BUILD)-asan -DKD_SANITIZE='address;undefined' -DKD_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS) --timeout 600 -L sanitize

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DKD_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j$(JOBS) --timeout 600 -L tsan

demo: build
	sh scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench -j$(JOBS)
	sh bench/run.sh $(BUILD)-bench

soak: build
	cd $(BUILD) && ctest --output-on-failure -L soak --timeout 7200

install: build
	cmake --install $(BUILD)

# The Debian package, configured for /usr (multiarch library directory).
deb: deps
	cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKD_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-deb -j$(JOBS)
	cd $(BUILD)-deb && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-bench $(BUILD)-deb
