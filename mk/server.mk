# Local agent server: unit and end-to-end tests through ctest (label "server").

test-server: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target server_unit_tests TovakServer -j $(JOBS)
	cd $(BUILD)/cmake && ctest -L server --output-on-failure
.PHONY: test-server
TEST_TARGETS += test-server

# Benchmark (not part of `make test`): wrk poll throughput, token latency, soak RSS.
bench-server: $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake --target TovakServer server_bench_provider -j $(JOBS)
	bench/server/run.sh $(BIN)/TovakServer $(BUILD)/cmake/server/server_bench_provider
.PHONY: bench-server
