# Local agent server: unit and end-to-end tests through ctest (label "server").

test-server: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_unit_tests TovakServer TovakServer-page-tests -j $(JOBS)
	cd $(BUILD)/cmake && ctest -L server --output-on-failure
.PHONY: test-server
TEST_TARGETS += test-server

# Benchmark (not part of `make test`): wrk poll throughput, token latency, soak RSS.
# It speaks as a page outside the Host, with an empty request key: only the test build of the
# server accepts one.
bench-server: $(CMAKE_STAMP)
	@scripts/ensure-apt.sh deps/bench.apt
	cmake --build $(BUILD)/cmake --target TovakServer-page-tests server_bench_provider -j $(JOBS)
	bench/server/run.sh $(BIN)/TovakServer-page-tests $(BUILD)/cmake/server/server_bench_provider
.PHONY: bench-server

# Benchmark (not part of `make test`): the server's own time per Agent step.
bench-agent-step: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_bench_agent_step -j $(JOBS)
	$(BUILD)/cmake/server/server_bench_agent_step
.PHONY: bench-agent-step

# ---- fuzzing (clang + libFuzzer): the HTTP request head parser and the request envelope -------
# make test gives each target a few seconds; `make fuzz` runs them long (FUZZ_SECONDS).
SERVER_FUZZ_DIR := $(BUILD)/server-fuzz
SERVER_FUZZ_SECONDS ?= 5
SERVER_FUZZ_TARGETS := request_head envelope
SERVER_FUZZ_FLAGS := -std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=all \
  -fsanitize=fuzzer,address,undefined -I$(ROOT)/server/src \
  -DTOVAK_REQUEST_SALT='"$(shell cat $(ROOT)/protocol/request-salt.txt)"'
SERVER_FUZZ_request_head_SOURCES := $(ROOT)/server/src/http/request_head.cpp
SERVER_FUZZ_envelope_SOURCES := $(ROOT)/server/src/protocol/protocol.cpp \
  $(ROOT)/server/src/util/checked_input.cpp $(ROOT)/server/src/util/base64.cpp

$(SERVER_FUZZ_DIR)/%_fuzz: $(ROOT)/server/fuzz/%_fuzz.cpp $(ROOT)/server/src/http/request_head.h \
    $(ROOT)/server/src/protocol/protocol.h $(ROOT)/server/src/util/checked_input.h \
    $(ROOT)/server/src/http/request_head.cpp $(ROOT)/server/src/protocol/protocol.cpp \
    $(ROOT)/server/src/util/checked_input.cpp $(ROOT)/server/src/util/base64.h \
    $(ROOT)/server/src/util/base64.cpp | $(APT_STAMP)
	@mkdir -p $(dir $@)
	clang++-14 $(SERVER_FUZZ_FLAGS) $< $(SERVER_FUZZ_$*_SOURCES) -lcrypto -o $@

test-server-fuzz: $(addprefix $(SERVER_FUZZ_DIR)/,$(addsuffix _fuzz,$(SERVER_FUZZ_TARGETS)))
	@for target in $(SERVER_FUZZ_TARGETS); do \
	  mkdir -p $(SERVER_FUZZ_DIR)/corpus/$$target; \
	  dict=$(ROOT)/server/fuzz/$$target.dict; [ -f $$dict ] && dict_arg=-dict=$$dict || dict_arg=; \
	  $(SERVER_FUZZ_DIR)/$${target}_fuzz -max_total_time=$(SERVER_FUZZ_SECONDS) -max_len=4096 \
	    -print_final_stats=1 $$dict_arg -artifact_prefix=$(SERVER_FUZZ_DIR)/$$target- \
	    $(SERVER_FUZZ_DIR)/corpus/$$target $(ROOT)/server/fuzz/seeds/$$target 2>&1 \
	    | grep -v '^#[0-9]\|^"\|NEW_FUNC'; \
	  status=$${PIPESTATUS[0]}; [ $$status -eq 0 ] || exit $$status; \
	done

fuzz-server: $(APT_STAMP)
	$(MAKE) --no-print-directory test-server-fuzz SERVER_FUZZ_SECONDS=$(FUZZ_SECONDS)
fuzz: fuzz-server

.PHONY: test-server-fuzz fuzz-server
TEST_TARGETS += test-server-fuzz

# Benchmark (not part of `make test`): one web step through the 网页操作 family beside the same
# work straight over the browser's DevTools pipe (headless Chromium, local test site).
bench-web-step: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target web_step_bench -j $(JOBS)
	$(BUILD)/cmake/server/web_step_bench $(WEB_STEP_ROUNDS)
.PHONY: bench-web-step
