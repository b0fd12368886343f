# Two commands do everything on a fresh Debian 12 machine:
#   make run   - install what is missing, build the service, run it in the foreground
#                from the program folder run/ (its settings, log and mail stay there)
#   make test  - install what is missing, build, run the whole test suite in parallel
# make clean removes the build folders only; run/ and the mail in it stay.
# make uninstall removes what the last `cmake --install build` put on the
# machine (tools/uninstall.sh); settings, log and mail stay.
# make test then runs the unit tests under the sanitizers: (make test-asan)
# a copy of the unit binary built beside the plain one from every layer under
# ASan, LSan and UBSan (tests/sanitize), and (make test-tsan) the unit binary
# of a second build folder, $(BUILD)-tsan, built under ThreadSanitizer.
# SANITIZE_TESTS=OFF leaves both out. A plain cmake build and make run never
# build them.
BUILD ?= build
BUILD_TSAN ?= $(BUILD)-tsan
RUN   ?= run
GEN   ?= Ninja
JOBS  ?= $(shell nproc)
SANITIZE_TESTS ?=
SANITIZE_DEFAULT = OFF
test: SANITIZE_DEFAULT = ON
SANITIZE = $(or $(SANITIZE_TESTS),$(SANITIZE_DEFAULT))

.PHONY: run test test-asan test-tsan check-format build setup configure clean uninstall

setup:
	@tools/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G $(GEN) -DVX_SANITIZE_TESTS=$(SANITIZE)

# An existing build folder takes the option too, so the flag is never ignored.
configure: setup $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DVX_SANITIZE_TESTS=$(SANITIZE) > /dev/null

build: configure
	cmake --build $(BUILD)

# The program folder is the folder of the executable: settings.ini, the log
# and the MailBox, RelayQueue and Bad folders live beside it, and the console
# beside the service works on the same settings.ini.
run: configure
	cmake --build $(BUILD) --target VxMailServers VxMailStation
	mkdir -p $(RUN)
	cp -f $(BUILD)/bin/VxMailServers $(BUILD)/bin/VxMailStation $(RUN)/
	cd $(RUN) && ./VxMailServers

# The sanitized runs come after the plain one, so the end-to-end tests never
# share the machine with them.
test: build
	ctest --test-dir $(BUILD) -LE asan -j $(JOBS) --output-on-failure
	@case "$(SANITIZE)" in OFF|Off|off|0|NO|No|no|FALSE|False|false|N|n) ;; \
	  *) $(MAKE) --no-print-directory test-asan && $(MAKE) --no-print-directory test-tsan ;; esac

# Left out of the sanitized runs: tests whose point is an order of events
# that only the plain build's speed gives (none at present). The ASan copy
# runs in shards (asan.shard.N): a test is left out of it in
# tests/sanitize/CMakeLists.txt (vx_asan_left_out).
SANITIZE_SKIP = NoTestIsSkipped

# The asan.* tests of the copy make test builds into $(BUILD) (tests/sanitize).
test-asan:
	ctest --test-dir $(BUILD) -L asan -E '$(SANITIZE_SKIP)' -j $(JOBS) --output-on-failure

# Only the unit binary is built there (the other programs and the end-to-end
# tests are the plain build's business).
$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G $(GEN) -DVX_SANITIZE=thread -DVX_SANITIZE_TESTS=OFF

test-tsan: setup $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) --target vx_unit_tests
	ctest --test-dir $(BUILD_TSAN) -L unit -E '$(SANITIZE_SKIP)' -j $(JOBS) --output-on-failure

# The C++ lines changed since BASE (default: where this branch left main)
# that .clang-format would lay out otherwise.
check-format: setup
	tools/check-format.sh $(BASE)

clean:
	rm -rf $(BUILD) $(BUILD_TSAN)

uninstall:
	tools/uninstall.sh $(wildcard $(BUILD)/install_manifest*.txt)
