# Two commands do everything on a fresh Debian 12 machine (as root):
#   make run   - install what is missing, build, start the agent in a console
#   make test  - install what is missing, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1

.PHONY: all deps configure build test run package bench fuzz tsan asan clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Only what running needs: the agent with its two plug-ins and the loopback
# hub that plays the server unless SERVER=host[:port] (and PIN=<CA
# thumbprint>) name one; ARGS="..." passes arguments to the agent.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zviagent Zorvik.Agent.Discovery.Plugin Zorvik.Agent.JobEngine.Plugin zvtesthub
	@SERVER="$(SERVER)" PIN="$(PIN)" ARGS="$(ARGS)" bash scripts/run-agent.sh $(BUILD_DIR)

# The Debian package "zviagent" (build/package/zviagent_<version>_<arch>.deb)
# with both plug-ins, and the programs' debug symbols beside it.
package: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zviagent Zorvik.Agent.Discovery.Plugin Zorvik.Agent.JobEngine.Plugin
	@bash scripts/make-package.sh $(BUILD_DIR)

bench:
	@bash scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@for b in $(BUILD_DIR)-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The libFuzzer targets of fuzz/, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, each run for
# FUZZ_SECONDS from its seed corpus in fuzz/corpus/ (FUZZ_PARALLEL at a
# time); new inputs and crashes stay in that build folder.
fuzz:
	@bash scripts/install-deps.sh fuzz
	@cmake -S . -B $(BUILD_DIR)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DZV_BUILD_FUZZ=ON \
		-DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz-run.sh $(CURDIR) $(BUILD_DIR)-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# Threading tests under ThreadSanitizer, in a build folder of their own.
tsan: deps
	@cmake -S . -B $(BUILD_DIR)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan >/dev/null
	@cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	@cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp \
		ctest --output-on-failure -j $(JOBS) --timeout 300

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own. A finding ends the program with 86, not the sanitizers'
# default 1, so that a death test expecting exit status 1 cannot pass over it.
asan: deps
	@cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Asan >/dev/null
	@cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	@cd $(BUILD_DIR)-asan && ASAN_OPTIONS=exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:exitcode=86 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(BUILD_DIR)-fuzz $(BUILD_DIR)-tsan $(BUILD_DIR)-asan
