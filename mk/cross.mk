# The Host's portable core (host/src: common, bridge, session_store, request_key, server_control,
# clipboard) cross-compiled for Windows with mingw-w64, to keep it free of the Linux toolkit and
# of POSIX. Not part of `make test`. Only the core is built: there is no Windows platform layer
# yet, so the target ends by listing the platform functions that layer will have to supply.

CROSS_CXX := x86_64-w64-mingw32-g++-posix
CROSS_AR := x86_64-w64-mingw32-ar
CROSS_NM := x86_64-w64-mingw32-nm
CROSS_DIR := $(BUILD)/cross-core
CROSS_STAMP := $(CROSS_DIR)/.apt-stamp
CROSS_CORE_FOLDERS := common bridge session_store request_key server_control clipboard
CROSS_CORE_SOURCES := $(foreach folder,$(CROSS_CORE_FOLDERS),$(wildcard $(ROOT)/host/src/$(folder)/*.cpp))
CROSS_CORE_OBJECTS := $(patsubst $(ROOT)/host/src/%.cpp,$(CROSS_DIR)/obj/%.o,$(CROSS_CORE_SOURCES))
CROSS_CORE_LIB := $(CROSS_DIR)/libtovak_host_core.a
# The two header-only libraries the core uses, and nothing else of /usr/include.
CROSS_INCLUDE := $(CROSS_DIR)/include
CROSS_CXXFLAGS = -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -I$(ROOT)/host/src -I$(CROSS_INCLUDE) \
  -include $(HS_SETTINGS) -MMD -MP

$(CROSS_STAMP): deps/cross.apt scripts/ensure-apt.sh
	@scripts/ensure-apt.sh deps/cross.apt
	@mkdir -p $(CROSS_INCLUDE)
	ln -sfn /usr/include/tl $(CROSS_INCLUDE)/tl
	ln -sfn /usr/include/nlohmann $(CROSS_INCLUDE)/nlohmann
	@touch $@

$(CROSS_DIR)/obj/%.o: $(ROOT)/host/src/%.cpp | $(CROSS_STAMP) $(CMAKE_STAMP)
	@mkdir -p $(dir $@)
	$(CROSS_CXX) $(CROSS_CXXFLAGS) -c $< -o $@

-include $(CROSS_CORE_OBJECTS:.o=.d)

$(CROSS_CORE_LIB): $(CROSS_CORE_OBJECTS)
	rm -f $@
	$(CROSS_AR) rcs $@ $^

cross-core: $(CROSS_CORE_LIB)
	@echo "Built $(CROSS_CORE_LIB) for Windows (x86_64, mingw-w64)."
	@echo "Platform functions a Windows layer must supply:"
	@$(CROSS_NM) -C --undefined-only $(CROSS_CORE_LIB) | sed -n 's/^ *U \(tovak::platform::[a-z_0-9]*\)[[(].*/  \1/p' | sort -u
.PHONY: cross-core
