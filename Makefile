# Thin wrapper around CMake. `make run` starts the chat server; `make test` checks the
# formatting, runs the whole suite with TLS in a normal and in a sanitizer build, runs the tests
# that TLS changes in a normal build without TLS, and builds the tree in the other standard
# build types.
JOBS      ?= $(shell nproc)
BUILD     ?= build
SAN_BUILD ?= build-san
NOTLS_BUILD ?= build-notls
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
# The standard build types that the tests do not build: each optimises differently, and so
# warns differently. (test-normal is RelWithDebInfo; test-san is Debug with sanitizers.)
OTHER_TYPES ?= Release MinSizeRel
FUZZ_TIME ?= 60
CMAKE_FLAGS ?=

.PHONY: all build setup test test-normal test-san test-notls build-types run bench bench-quick fuzz format format-check clean

all: build

setup:
	@bash scripts/setup.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: setup format-check
	$(MAKE) test-normal
	$(MAKE) test-san
	$(MAKE) test-notls
	$(MAKE) build-types

# Both run everything with TLS, which they require: a missing OpenSSL fails the configure
# instead of testing the build without TLS twice.
test-normal:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_TLS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=ON -DVN_TLS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The build without TLS: the library, the chat server, the examples and the tests labelled
# "tls" (those whose outcome TLS changes, such as "ssl is disabled" for https:// URLs) are
# built and run; the rest of the suite would repeat the TLS build's runs.
test-notls:
	cmake -S . -B $(NOTLS_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) -DVN_TLS=OFF >/dev/null
	cmake --build $(NOTLS_BUILD) -j $(JOBS) --target tls_tests
	cd $(NOTLS_BUILD) && ctest --output-on-failure -j $(JOBS) -L tls

# Builds the whole tree, tests included, in each of the other build types (build-release/ and
# so on); nothing runs.
build-types:
	@set -e; for t in $(OTHER_TYPES); do \
	    d=build-$$(echo $$t | tr A-Z a-z); \
	    echo "build-types: $$t in $$d/"; \
	    cmake -S . -B $$d -DCMAKE_BUILD_TYPE=$$t $(CMAKE_FLAGS) >/dev/null; \
	    cmake --build $$d -j $(JOBS) >$$d/build.log 2>&1 || { tail -n 60 $$d/build.log; exit 1; }; \
	done

run:
	@if [ ! -f app/CMakeLists.txt ]; then echo "the chat server is not built yet"; exit 1; fi
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target chat
	./$(BUILD)/app/chat

bench: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVN_TESTS=OFF -DVN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

bench-quick: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVN_TESTS=OFF -DVN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	VN_BENCH_QUICK=1 bash bench/run.sh $(BENCH_BUILD)

fuzz: setup
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVN_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_TIME=$(FUZZ_TIME) bash scripts/fuzz.sh $(FUZZ_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(NOTLS_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) build-release build-minsizerel build-debug
