# Netlace: set-up, build and test on Debian. `make test` and `make demo` are all a fresh
# machine needs; the CMake project also works on its own.

BUILD      ?= build
SANITIZE   ?= build-sanitize
FUZZBUILD  ?= build-fuzz
DEMOBUILD  ?= build-demo
DOCSBUILD  ?= build-docs
JOBS       ?= $(shell nproc)
PORT       ?= 8080

# Debian packages. The demo needs only what builds and runs the library and the netlace tool
# (OpenSSL for TLS and the system's CA certificates for `get https://`, zlib for
# `get --compressed`, media-types for the file server's /etc/mime.types); the tests add their
# framework, the fuzzers' compiler, the real peers they talk to (openssl among them),
# pkg-config for the install test and GLib for the netlace::glib adapter; the member reference
# needs Doxygen.
DEMO_PACKAGES := g++ cmake make libasio-dev libcli11-dev libssl-dev ca-certificates zlib1g-dev \
                 media-types
TEST_PACKAGES := $(DEMO_PACKAGES) libgtest-dev libgmock-dev clang libclang-rt-14-dev curl \
                 python3 nginx-light chromium wrk openssl pkg-config libglib2.0-dev
DOCS_PACKAGES := doxygen

.PHONY: all deps deps-demo deps-docs build sanitize test test-normal test-sanitize fuzz-short \
        demo docs clean format

all: build

# Installs the packages of a list that are missing (as root), or says which line to run.
define install_packages
@missing=""; \
for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" = 0 ]; then \
    echo "Installing:$$missing"; \
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
  else \
    echo "Missing Debian packages. Run:"; \
    echo "  sudo apt-get update && sudo apt-get install -y$$missing"; \
    exit 1; \
  fi; \
fi
endef

deps:
	$(call install_packages,$(TEST_PACKAGES))

deps-demo:
	$(call install_packages,$(DEMO_PACKAGES))

deps-docs:
	$(call install_packages,$(DOCS_PACKAGES))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(DEMOBUILD)/CMakeCache.txt:
	cmake -S . -B $(DEMOBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETLACE_BUILD_TESTS=OFF

$(SANITIZE)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DNETLACE_SANITIZE=ON -DNETLACE_BUILD_TOOLS=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

sanitize: deps $(SANITIZE)/CMakeCache.txt
	cmake --build $(SANITIZE) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)

# Short, bounded runs of the parser and server fuzzers (the long runs: fuzz/README.md).
fuzz-short: deps
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  cmake -S . -B $(FUZZBUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DNETLACE_FUZZ=ON -DNETLACE_BUILD_TESTS=OFF -DNETLACE_BUILD_TOOLS=OFF && \
	  cmake --build $(FUZZBUILD) -j $(JOBS) && \
	  sh fuzz/run-short.sh $(FUZZBUILD); \
	fi

test: test-normal test-sanitize fuzz-short

# The full-size stress runs on the optimised build (10,000 connections held open while new ones
# come, 1,000,000 requests over 256 kept-alive connections, 100,000 connect/request/close
# cycles, 19,600 slow peers let go by the time limits, 2,900 new connections at once under a
# keep-alive load, 1,000 peers that never read), then the whole suite under AddressSanitizer
# with LeakSanitizer on. The figures and
# what they mean are in docs/reliability.md.
.PHONY: stress
stress: build sanitize
	NETLACE_STRESS=long ./$(BUILD)/tests/test_stress
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)

# The library and the tool alone, in a build of their own without the tests, then the server.
demo: deps-demo $(DEMOBUILD)/CMakeCache.txt
	cmake --build $(DEMOBUILD) -j $(JOBS) --target netlace_tool
	./$(DEMOBUILD)/tools/netlace serve --port $(PORT)

# The member reference from the public headers' comments: $(DOCSBUILD)/html/index.html.
docs: deps-docs
	mkdir -p $(DOCSBUILD)
	NETLACE_DOCS_OUT=$(DOCSBUILD) doxygen docs/Doxyfile

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(SANITIZE) $(FUZZBUILD) $(DEMOBUILD) $(DOCSBUILD)
