# Host: GoogleTest units and the end-to-end tests (real Host under Xvfb via WebKitWebDriver).

HOST_CTEST := cd $(BUILD)/cmake && ctest --output-on-failure

test-host-unit: $(BUILD)/cmake/CMakeCache.txt webui-build
	cmake --build $(BUILD)/cmake -j $(JOBS) --target host_unit_tests
	$(HOST_CTEST) -j $(JOBS) -L '^host$$'
.PHONY: test-host-unit
TEST_TARGETS += test-host-unit

test-host-e2e: $(BUILD)/cmake/CMakeCache.txt webui-build
	cmake --build $(BUILD)/cmake -j $(JOBS) --target tovakmate-automation tovak_fake_server \
	  tovak_x_screenshot tovak_x_drag_source
	$(HOST_CTEST) -L host-e2e
.PHONY: test-host-e2e
TEST_TARGETS += test-host-e2e
