# Debian package: `make package` packs the normal build with CPack into build/package/; the test
# checks the package and starts the Host from an extracted copy under Xvfb.

PACKAGE_DIR := $(BUILD)/package

package: build
	rm -f $(PACKAGE_DIR)/*.deb
	cd $(BUILD)/cmake && cpack --config CPackConfig.cmake -B $(PACKAGE_DIR)
	$(ROOT)/packaging/set-installed-size.sh $(PACKAGE_DIR)/*.deb
	@ls -l $(PACKAGE_DIR)/*.deb
.PHONY: package

test-package: package
	TOVAK_PACKAGE_DIR=$(PACKAGE_DIR) TOVAK_CMAKE_CACHE=$(CMAKE_STAMP) \
	  TOVAK_BUILD_SETTINGS=$(BUILD)/cmake/host/generated/tovak_build_settings.h \
	  node --test --test-reporter=spec $(ROOT)/packaging/tests/package.test.mjs
.PHONY: test-package
TEST_TARGETS += test-package
