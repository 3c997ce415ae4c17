# SPDX-License-Identifier: MIT
# Quick start: `make demo` and `make test` (see README.md).
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# ARCH=arm64 (or armhf): cross builds with Debian's cross toolchain into
# $(BUILD)-$(ARCH), run under qemu-user (cmake/toolchain-$(ARCH).cmake).
ARCH       ?=

ifneq ($(ARCH),)
override BUILD := $(BUILD)-$(ARCH)
override CMAKE_ARGS += -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$(ARCH).cmake
endif

.PHONY: deps build test test-main test-asan test-tsan test-arm64 test-arm64-ci demo bench soak install deb \
  package-test wheel docs clean

deps:
	@sh scripts/deps.sh $(ARCH)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

# The plain build's suite for 64-bit ARM under qemu-user, with the simulated
# device: the library, kdusb, kdusb-sim and the Python package on the arm64
# interpreter, the decoder's NEON path and its fuzzer (README: "arm64").
test-arm64:
	$(MAKE) test-main ARCH=arm64
# What CI runs of it: the decoder and its fuzzer, one scan of every shape,
# the operations, the tool and the Python package (tests/CMakeLists.txt, label arm64_ci).
test-arm64-ci:
	$(MAKE) build ARCH=arm64
	cd $(BUILD)-arm64 && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L arm64_ci

# The whole suite: the normal build, then AddressSanitizer+UBSan and ThreadSanitizer builds.
test: test-main test-asan test-tsan

test-main: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -LE soak

test-asan: deps
	cmake -S . -B $(BUILD)-asan -DKD_SANITIZE='address;undefined' -DKD_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L sanitize

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DKD_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L tsan

demo: build
	sh scripts/demo.sh $(BUILD)

# Also the decoder's NEON path, cross-built for arm64 and run under qemu-user
# (its times are emulated: only its ratio to the scalar path in the same run counts).
bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench -j$(JOBS)
	$(MAKE) deps ARCH=arm64
	cmake -S . -B $(BUILD)-arm64-bench -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_BENCH=ON -DKD_BUILD_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-arm64.cmake $(CMAKE_ARGS)
	cmake --build $(BUILD)-arm64-bench -j$(JOBS) --target decode_bench
	BENCH_EMULATED=$(BUILD)-arm64-bench sh bench/run.sh $(BUILD)-bench

soak: build
	cd $(BUILD) && ctest --output-on-failure -L soak --timeout 7200

install: build
	cmake --install $(BUILD)

# The Debian packages (cmake/deb.cmake), for /usr (multiarch library directory),
# with Debian's build flags (hardening included), stripped, with -dbgsym packages;
# warnings stay warnings (KD_WERROR=OFF), since a distribution's compiler may be newer.
DEB_FLAGS = export DEB_BUILD_MAINT_OPTIONS=hardening=+all $(if $(ARCH),DEB_HOST_ARCH=$(ARCH)); \
  cppflags="$$(dpkg-buildflags --get CPPFLAGS)"; \
  ldflags="$$(dpkg-buildflags --get LDFLAGS)"
deb: deps
	$(DEB_FLAGS); cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DKD_BUILD_TESTS=OFF -DKD_DEB_PACKAGES=ON -DKD_WERROR=OFF \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$cppflags" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$cppflags" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$$ldflags" $(CMAKE_ARGS)
	cmake --build $(BUILD)-deb -j$(JOBS)
	rm -f $(BUILD)-deb/*.deb $(BUILD)-deb/*.ddeb
	cd $(BUILD)-deb && cpack -G DEB
	@ls $(BUILD)-deb/*.deb $(BUILD)-deb/*.ddeb

# Builds the packages, checks them with lintian, installs them on this machine,
# uses them, removes them and checks that nothing is left (run as root).
package-test: deb
	$(if $(ARCH),DEB_HOST_ARCH=$(ARCH)) sh tests/package_test.sh $(BUILD)-deb $(CURDIR)

# The Python package as a wheel that carries the library and the libraries it
# needs (python/make_wheel.py): $(BUILD)/dist/kdusb-VERSION-py3-none-linux_<machine>.whl,
# for 64-bit ARM with ARCH=arm64. The suite's python_wheel test installs it in a fresh venv.
wheel: build
	cmake --build $(BUILD) --target wheel

# The API reference: $(BUILD)/docs/html/index.html (doxygen, warnings are errors).
docs: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) --target docs

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-bench $(BUILD)-deb
