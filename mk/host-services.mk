# Host services (session file store, request key, clipboard paste and file picking): their unit
# tests, a bounded fuzz run of the command dispatcher, end-to-end checks and the benchmark.

HS_SETTINGS := $(BUILD)/cmake/host/generated/tovak_build_settings.h

# Their unit tests are part of host_unit_tests, which test-host-unit runs.

# ---- end to end: the Host's automation build under Xvfb (harness in host/tests/e2e/) --------------
test-host-services-e2e: $(CMAKE_STAMP) webui-build
	cmake --build $(BUILD)/cmake -j $(JOBS) --target tovakmate-automation
	TOVAK_HOST_AUTOMATION_BIN=$(BIN)/tovakmate-automation TOVAK_BUILD_SETTINGS=$(HS_SETTINGS) \
	  node --test --test-reporter=spec $(ROOT)/host/tests/e2e/services_host.test.mjs

# ---- dispatcher fuzzing (clang + libFuzzer; the platform layer is replaced by fuzz/fuzz_platform)
HS_FUZZ_DIR := $(BUILD)/host-services-fuzz
HS_FUZZ_BIN := $(HS_FUZZ_DIR)/dispatcher_fuzz
# make test gives each run a few seconds; `make fuzz` runs long (FUZZ_SECONDS).
HS_FUZZ_SECONDS ?= 5
FUZZ_SECONDS ?= 600
HS_FUZZ_SOURCES := $(wildcard $(ROOT)/host/fuzz/*.cpp) \
  $(wildcard $(ROOT)/host/src/common/*.cpp $(ROOT)/host/src/bridge/*.cpp \
             $(ROOT)/host/src/server_control/*.cpp $(ROOT)/host/src/session_store/*.cpp \
             $(ROOT)/host/src/request_key/*.cpp $(ROOT)/host/src/clipboard/*.cpp) \
  $(addprefix $(ROOT)/host/src/platform/linux/,files.cpp text_glib.cpp digest.cpp)
HS_FUZZ_OBJECTS := $(patsubst $(ROOT)/host/%.cpp,$(HS_FUZZ_DIR)/obj/%.o,$(HS_FUZZ_SOURCES))
HS_FUZZ_SANITIZERS := address,undefined
HS_FUZZ_CXXFLAGS = -std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=all \
  -I$(ROOT)/host/src -I$(ROOT)/host/fuzz -include $(HS_SETTINGS) $(shell pkg-config --cflags glib-2.0) -MMD -MP

$(HS_FUZZ_DIR)/obj/%.o: $(ROOT)/host/%.cpp | $(CMAKE_STAMP)
	@mkdir -p $(dir $@)
	clang++-14 $(HS_FUZZ_CXXFLAGS) -fsanitize=fuzzer-no-link,$(HS_FUZZ_SANITIZERS) -c $< -o $@

$(HS_FUZZ_BIN): $(HS_FUZZ_OBJECTS)
	clang++-14 -fsanitize=fuzzer,$(HS_FUZZ_SANITIZERS) $^ $(shell pkg-config --libs glib-2.0) \
	  -lcrypto -pthread -o $@

-include $(HS_FUZZ_OBJECTS:.o=.d)

test-host-services-fuzz: $(HS_FUZZ_BIN)
	@mkdir -p $(HS_FUZZ_DIR)/corpus
	$(HS_FUZZ_BIN) -max_total_time=$(HS_FUZZ_SECONDS) -max_len=512 -print_final_stats=1 \
	  -dict=$(ROOT)/host/fuzz/dispatcher.dict -artifact_prefix=$(HS_FUZZ_DIR)/ \
	  $(HS_FUZZ_DIR)/corpus $(ROOT)/host/fuzz/seeds 2>&1 | grep -v '^#[0-9]\|^"\|NEW_FUNC'; exit $${PIPESTATUS[0]}

# ---- benchmark (run by hand: make bench-host-services) ------------------------------------------
HS_BENCH_BIN := $(BUILD)/bench/session_store_bench
HS_BENCH_SOURCES := $(ROOT)/bench/session_store/session_store_bench.cpp \
  $(addprefix $(ROOT)/host/src/session_store/,path_lock.cpp scramble.cpp session_store.cpp) \
  $(ROOT)/host/src/common/utf8.cpp $(ROOT)/host/src/platform/linux/files.cpp

$(HS_BENCH_BIN): $(HS_BENCH_SOURCES) | $(CMAKE_STAMP)
	@mkdir -p $(dir $@)
	g++ -std=c++20 -O2 -Wall -Wextra -Werror -I$(ROOT)/host/src -include $(HS_SETTINGS) \
	  $(HS_BENCH_SOURCES) -pthread -o $@

bench-host-services: $(HS_BENCH_BIN)
	$(HS_BENCH_BIN)

fuzz: $(APT_STAMP)
	$(MAKE) --no-print-directory test-host-services-fuzz HS_FUZZ_SECONDS=$(FUZZ_SECONDS)

.PHONY: test-host-services-e2e test-host-services-fuzz bench-host-services fuzz
TEST_TARGETS += test-host-services-e2e test-host-services-fuzz
