# Web UI: npm packages from the lockfile, static export into webui/out/.

WEBUI := $(ROOT)/webui
NPM_STAMP := $(WEBUI)/node_modules/.ci-stamp
# What the export is built from: test files beside the code are not part of it.
WEBUI_SOURCES := $(filter-out %.test.ts %.test.tsx,$(shell find $(WEBUI)/app $(WEBUI)/components \
  $(WEBUI)/store $(WEBUI)/client $(WEBUI)/locales $(WEBUI)/styles $(WEBUI)/public -type f 2>/dev/null)) \
  $(wildcard $(WEBUI)/*.ts $(WEBUI)/*.mjs $(WEBUI)/*.json) $(ROOT)/protocol/request-salt.txt
export NEXT_TELEMETRY_DISABLED := 1

$(NPM_STAMP): $(WEBUI)/package-lock.json $(WEBUI)/package.json
	cd $(WEBUI) && npm ci --no-audit --no-fund
	touch $@

$(WEBUI)/out/index.html: $(NPM_STAMP) $(WEBUI_SOURCES)
	cd $(WEBUI) && npx next build
	touch $@

webui-deps: $(NPM_STAMP)
webui-build: $(APT_STAMP) $(WEBUI)/out/index.html
.PHONY: webui-deps webui-build

test-webui-unit: webui-deps
	cd $(WEBUI) && node tools/import-ranks.mjs && npx tsc --noEmit && npx vitest run
.PHONY: test-webui-unit
TEST_TARGETS += test-webui-unit

# Browser tests drive Debian's Chromium against the static export (the settings page's against the
# real agent server, in its test build that admits the test page's origin and an empty key).
test-webui-browser: webui-build $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake -j $(JOBS) --target TovakServer-page-tests
	cd $(WEBUI) && npx vitest run --config vitest.browser.config.mts
.PHONY: test-webui-browser
TEST_TARGETS += test-webui-browser

# The chat view, the settings page, a palette chain, the storage limit, replies resumed after a restart
# and attachments dragged in from another program inside the real Host (its automation build) under Xvfb.
test-webui-host: webui-build $(CMAKE_STAMP)
	cmake --build $(BUILD)/cmake -j $(JOBS) --target tovakmate-automation TovakServer tovak_x_close_window \
	  tovak_x_drag_source tovak_x_screenshot
	TOVAK_HOST_AUTOMATION_BIN=$(BIN)/tovakmate-automation TOVAK_SERVER_BIN=$(BIN)/TovakServer \
	  TOVAK_X_CLOSE_WINDOW_BIN=$(BUILD)/cmake/host/tests/e2e/tovak_x_close_window \
	  TOVAK_X_DRAG_SOURCE_BIN=$(BUILD)/cmake/host/tests/e2e/tovak_x_drag_source \
	  TOVAK_X_SCREENSHOT_BIN=$(BUILD)/cmake/host/tests/e2e/tovak_x_screenshot \
	  node --test --test-reporter=spec $(WEBUI)/tests/browser/chat-host.e2e.mjs \
	  $(WEBUI)/tests/browser/settings-host.e2e.mjs $(WEBUI)/tests/browser/palettes-host.e2e.mjs \
	  $(WEBUI)/tests/browser/storage-limit-host.e2e.mjs $(WEBUI)/tests/browser/resume-host.e2e.mjs \
	  $(WEBUI)/tests/browser/attachments-host.e2e.mjs \
	  $(WEBUI)/tests/browser/follow-host.e2e.mjs $(WEBUI)/tests/browser/keyboard-host.e2e.mjs
.PHONY: test-webui-host
TEST_TARGETS += test-webui-host
