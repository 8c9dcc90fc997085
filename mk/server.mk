# Local agent server: unit and end-to-end tests through ctest (label "server").

# The MCP reference servers the client's tests talk to (never shipped), from their own lockfile.
MCP_TEST_SERVERS := $(ROOT)/server/tests/mcp
MCP_TEST_STAMP := $(MCP_TEST_SERVERS)/node_modules/.ci-stamp
$(MCP_TEST_STAMP): $(MCP_TEST_SERVERS)/package-lock.json $(MCP_TEST_SERVERS)/package.json | $(APT_STAMP)
	cd $(MCP_TEST_SERVERS) && npm ci --no-audit --no-fund
	touch $@
mcp-test-servers: $(MCP_TEST_STAMP)
.PHONY: mcp-test-servers

test-server: $(CMAKE_STAMP) $(MCP_TEST_STAMP)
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

# Benchmark (not part of `make test`): record search and the record list at 1 k/100 k/1 M records.
bench-record-search: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_bench_record_search -j $(JOBS)
	$(BUILD)/cmake/server/server_bench_record_search
.PHONY: bench-record-search

# Benchmark (not part of `make test`): knowledge base indexing at 1 k/10 k documents and queries
# at 10 k/100 k/1 M passages.
bench-knowledge: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_bench_knowledge -j $(JOBS)
	$(BUILD)/cmake/server/server_bench_knowledge
.PHONY: bench-knowledge
# Benchmark (not part of `make test`): backup export and import at 10 and 100 MB of records.
bench-backup: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_bench_backup -j $(JOBS)
	$(BUILD)/cmake/server/server_bench_backup
.PHONY: bench-backup

# ---- fuzzing (clang + libFuzzer): every reader of outside input ------------------------------
# The server's sources are built once more with clang and the sanitizers into an archive; each
# target links only the objects it reaches. make test gives each target a few seconds; `make fuzz`
# runs them long (FUZZ_SECONDS), and `make -j N fuzz` runs N targets side by side.
SERVER_FUZZ_DIR := $(BUILD)/server-fuzz
SERVER_FUZZ_SECONDS ?= 5
SERVER_FUZZ_TARGETS := request_head envelope chain schedule sheet backup stream mail mcp documents mcp_config
# Inputs up to this size; a real workbook and a backup's database image are larger.
SERVER_FUZZ_MAX_LEN := 4096
SERVER_FUZZ_backup_MAX_LEN := 65536
SERVER_FUZZ_sheet_MAX_LEN := 8192
SERVER_FUZZ_documents_MAX_LEN := 8192
SERVER_FUZZ_PACKAGES := libxml-2.0 libzip xlsxwriter gio-2.0 x11 libpng cpp-httplib sqlite3 libcurl gmime-3.0 poppler-cpp
open_paren := (
cmake_setting = $(shell sed -n 's/^set$(open_paren)$(1) "\(.*\)" CACHE.*/\1/p' $(ROOT)/CMakeLists.txt)
SERVER_FUZZ_FLAGS = -std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=all \
  -I$(ROOT)/server/src $(shell pkg-config --cflags $(SERVER_FUZZ_PACKAGES)) -MMD -MP \
  -DTOVAK_APP_ID='"$(call cmake_setting,TOVAK_APP_ID)"' \
  -DTOVAK_MK_SUFFIX='"$(call cmake_setting,TOVAK_MK_SUFFIX)"' \
  -DTOVAK_REQUEST_SALT='"$(shell cat $(ROOT)/protocol/request-salt.txt)"' \
  -DTOVAK_SERVER_VERSION='"fuzz"'
SERVER_FUZZ_SOURCES := $(filter-out $(ROOT)/server/src/main.cpp,\
  $(shell find $(ROOT)/server/src -name '*.cpp'))
SERVER_FUZZ_OBJECTS := $(patsubst $(ROOT)/server/src/%.cpp,$(SERVER_FUZZ_DIR)/obj/%.o,\
  $(SERVER_FUZZ_SOURCES))
SERVER_FUZZ_LIB := $(SERVER_FUZZ_DIR)/libtovak_server_fuzz.a

$(SERVER_FUZZ_DIR)/obj/%.o: $(ROOT)/server/src/%.cpp | $(APT_STAMP)
	@mkdir -p $(dir $@)
	clang++-14 $(SERVER_FUZZ_FLAGS) -fsanitize=fuzzer-no-link,address,undefined -c $< -o $@

$(SERVER_FUZZ_LIB): $(SERVER_FUZZ_OBJECTS)
	rm -f $@ && ar rcs $@ $^

$(SERVER_FUZZ_DIR)/%_fuzz: $(ROOT)/server/fuzz/%_fuzz.cpp $(SERVER_FUZZ_LIB)
	clang++-14 $(SERVER_FUZZ_FLAGS) -fsanitize=fuzzer,address,undefined $< $(SERVER_FUZZ_LIB) \
	  $(shell pkg-config --libs $(SERVER_FUZZ_PACKAGES)) -lssl -lcrypto -pthread -o $@

# Reached only through the run rules' pattern, yet kept: a repeated run need not link again.
.PRECIOUS: $(SERVER_FUZZ_DIR)/%_fuzz

-include $(SERVER_FUZZ_OBJECTS:.o=.d) $(SERVER_FUZZ_DIR)/*_fuzz.d

# One run of one target: its own corpus grows in the build folder, the seeds stay as they are.
server-fuzz-run-%: $(SERVER_FUZZ_DIR)/%_fuzz
	@mkdir -p $(SERVER_FUZZ_DIR)/corpus/$*
	@dict=$(ROOT)/server/fuzz/$*.dict; [ -f $$dict ] && dict_arg=-dict=$$dict || dict_arg=; \
	$(SERVER_FUZZ_DIR)/$*_fuzz -max_total_time=$(SERVER_FUZZ_SECONDS) \
	  -max_len=$(or $(SERVER_FUZZ_$*_MAX_LEN),$(SERVER_FUZZ_MAX_LEN)) \
	  -print_final_stats=1 $$dict_arg -artifact_prefix=$(SERVER_FUZZ_DIR)/$*- \
	  $(SERVER_FUZZ_DIR)/corpus/$* $(ROOT)/server/fuzz/seeds/$* 2>&1 \
	  | grep -v '^#[0-9]\|^"\|NEW_FUNC' \
	  | sed 's/^/[$*] /'; exit $${PIPESTATUS[0]}

# The archive's objects compile side by side, however the runs are then scheduled.
test-server-fuzz: $(APT_STAMP)
	@$(MAKE) --no-print-directory -j $(JOBS) $(SERVER_FUZZ_LIB)
	@$(MAKE) --no-print-directory $(addprefix server-fuzz-run-,$(SERVER_FUZZ_TARGETS))

fuzz-server: $(APT_STAMP)
	$(MAKE) --no-print-directory test-server-fuzz SERVER_FUZZ_SECONDS=$(FUZZ_SECONDS)
fuzz: fuzz-server

.PHONY: test-server-fuzz fuzz-server
TEST_TARGETS += test-server-fuzz

# Benchmark (not part of `make test`): the MCP client's first call (cold, warm) on a stdio server
# and its own time per call beside a raw JSON-RPC loop on the same server.
bench-mcp-client: $(CMAKE_STAMP) $(MCP_TEST_STAMP)
	cmake --build $(BUILD)/cmake --target mcp_client_bench -j $(JOBS)
	$(BUILD)/cmake/server/mcp_client_bench $(MCP_BENCH_CALLS)
.PHONY: bench-mcp-client

# Benchmark (not part of `make test`): one web step through the 网页操作 family beside the same
# work straight over the browser's DevTools pipe (headless Chromium, local test site).
bench-web-step: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target web_step_bench -j $(JOBS)
	$(BUILD)/cmake/server/web_step_bench $(WEB_STEP_ROUNDS)
.PHONY: bench-web-step
