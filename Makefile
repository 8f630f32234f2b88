# baro: firmware for an STM32F103VE with a BMP085 barometer, and its host tools.
# `make help` lists the targets and the variables.

JOBS ?= 2
FLASH_TOOL ?= openocd
PORT ?= /dev/ttyUSB0
BAUD ?= 115200
SECONDS ?=
FUZZ_SECONDS ?= 60
SOAK_DAYS ?= 50
SOAK_RX_FLOOD ?= 1
SOAK_DAY_SECONDS ?= 86400
PREFIX ?= /usr/local
BOOTSTRAP ?= 1

# No "Entering directory" lines from this make or from the builds it starts.
MAKEFLAGS += --no-print-directory

FIRMWARE := build/firmware/baro.elf
DEBUG_FIRMWARE := build/firmware-debug/baro.elf
GDB_PORT ?= 3333
BIN := build/firmware/baro.bin
RELEASE := build/host-release
RUN_ARGS := $(if $(SECONDS),--seconds $(SECONDS),)
TOOLS := baro-emu baro-sim baro-log
# The optimised figures for `make bench`: the tests are built and run in the host build.
BENCHES := period-bench sim_bench emu-bench drift-bench air-bench log_bench gdb-bench loader-bench emu-diff
# The fuzz targets, built with clang and libFuzzer in their own build tree.
FUZZ_TARGETS := app_fuzz log_parser_fuzz emu_image_fuzz gdb_packet_fuzz emu_loader_fuzz emu_diff_fuzz gdb_socket_fuzz

# $(call build,PRESET[,TARGETS[,REDIRECT]]): configure the preset's tree once, then build only
# TARGETS (everything when none is named); a tree whose CMake files changed is configured again
# first, so that a target added since is known by name. Under SHARED_JOBS=1 (make test's builds,
# run side by side) each build takes its jobs from this make's own JOBS slots instead.
define build
	@test -f build/$(1)/CMakeCache.txt || cmake --preset $(1) >/dev/null
	$(if $(2),@cmake --build --preset $(1) --target cmake_check_build_system $(3))
	$(if $(SHARED_JOBS),+@cmake --build --preset $(1),@cmake --build --preset $(1) -j $(JOBS)) \
	  $(if $(2),--target $(2)) $(3)
endef

.PHONY: all help setup firmware firmware-debug firmware-levels image host host-release tools run \
        test test-builds flash debug debug-board monitor bench fuzz soak install format format-check clean

all: firmware host

help:
	@echo 'usage: make [TARGET] [VARIABLE=VALUE ...]'
	@echo
	@echo 'Targets:'
	@echo '  run        build, then run the firmware on the emulated board, paced to the wall'
	@echo '             clock, until Ctrl-C (SECONDS=N: N seconds of device time)'
	@echo '  test       build the firmware, the host build with sanitizers and the optimised'
	@echo '             tools (an hour-long comparison runs those), run every test'
	@echo '  firmware   build/firmware/baro.elf, .bin, .hex and .map (and the test images)'
	@echo '  firmware-levels  the same image at -O0, -Og and -O2, which the tests also run'
	@echo '  host       the host tools and the tests, with sanitizers (build/host)'
	@echo '  tools      the optimised tools only: baro-emu, baro-sim, baro-log (build/host-release)'
	@echo '  install    the tools to PREFIX/bin and the image to PREFIX/share/baro'
	@echo '  flash      write baro.bin to a board (FLASH_TOOL, PORT)'
	@echo '  debug      the -Og -g image on the emulated board with gdb-multiarch attached,'
	@echo '             stopped at main (console: build/debug-console.txt)'
	@echo '  debug-board  the same on a real board through OpenOCD (ST-Link, SWD; GDB_PORT);'
	@echo '             loads the -Og -g image into its flash first'
	@echo '  firmware-debug  the -Og -g image alone (build/firmware-debug)'
	@echo '  monitor    read a board'"'"'s console into readings with baro-log (PORT, BAUD)'
	@echo '  bench      print the size, speed and timing figures'
	@echo '  fuzz       run each fuzz target for FUZZ_SECONDS and print its figures'
	@echo '  soak       run the image SOAK_DAYS of device time with faults and an RX flood, checked'
	@echo '  format     apply .clang-format to every C and C++ source'
	@echo '  format-check  the same without changing a file: fails on one that format would change'
	@echo '  clean      remove the build trees'
	@echo '  help       this text'
	@echo
	@echo 'Variables:'
	@echo '  SECONDS=N          run: stop after N seconds of device time (default: Ctrl-C)'
	@echo '  PORT=DEV           flash (stm32flash) and monitor: the serial port (default $(PORT))'
	@echo '  BAUD=N             monitor: the console rate (default $(BAUD))'
	@echo '  FLASH_TOOL=T       flash: openocd (ST-Link, SWD) or stm32flash (serial boot loader)'
	@echo '  PREFIX=DIR         install: where to (default $(PREFIX)); DESTDIR is honoured'
	@echo '  GDB_PORT=N         debug-board: the port OpenOCD serves gdb on (default $(GDB_PORT))'
	@echo '  JOBS=N             parallel compile jobs (default $(JOBS))'
	@echo '  FUZZ_SECONDS=N     fuzz: seconds per target (default $(FUZZ_SECONDS))'
	@echo '  SOAK_DAYS=N        soak: days of device time (default $(SOAK_DAYS))'
	@echo '  SOAK_RX_FLOOD=F    soak: share of the RX line rate arriving (0 to 1, default $(SOAK_RX_FLOOD))'
	@echo '  SOAK_DAY_SECONDS=N soak: seconds of a simulated day, for a quick look at the checks'
	@echo '                     (default $(SOAK_DAY_SECONDS))'
	@echo '  BOOTSTRAP=0        skip the check for (and install of) the commands and libraries'
	@echo '                     the build needs, for a machine set up by hand'

setup:
ifneq ($(BOOTSTRAP),0)
	@scripts/bootstrap.sh
endif

firmware: setup
	$(call build,firmware)

# The image alone, for running, installing and flashing.
image: setup
	$(call build,firmware,baro.elf)

# The -Og -g image, for stepping through in a debugger.
firmware-debug: setup
	$(call build,firmware-debug,baro.elf)

host: setup
	$(call build,host)

# The same firmware at the other optimisation levels, which the emulator's tests also run;
# quietly, as their sizes are not the image's.
firmware-levels: setup
	$(call build,firmware-O0,baro.elf,>/dev/null)
	$(call build,firmware-debug,baro.elf,>/dev/null)
	$(call build,firmware-O2,baro.elf,>/dev/null)

# With the comparer that the tests run optimised.
tools: setup
	$(call build,host-release,$(TOOLS) emu-diff)

# The optimised tools and the programs that print the figures.
host-release: setup
	$(call build,host-release,$(TOOLS) $(BENCHES))

# The four builds side by side, sharing JOBS slots (one build's configure step or last link
# leaves no processor idle), then the tests.
test: setup
	+@$(MAKE) -j $(JOBS) BOOTSTRAP=0 SHARED_JOBS=1 test-builds
	@scripts/test.sh $(JOBS)

test-builds: firmware firmware-levels host tools

run: image
	$(call build,host-release,baro-emu)
	@$(RELEASE)/tools/baro-emu/baro-emu --realtime $(RUN_ARGS) $(FIRMWARE)

# A pseudo-terminal (the emulated board's, baro-emu --serial pty) keeps no parity setting, and
# stm32flash refuses a port whose setting does not stick: 8N1 there, the boot loader's 8E1 on a
# real adapter.
stm32flash_mode = $(if $(filter /dev/pts/%,$(realpath $(1))),-m 8n1,-m 8e1)

flash: image
ifeq ($(FLASH_TOOL),stm32flash)
ifneq ($(BOOTSTRAP),0)
	@scripts/bootstrap.sh flash
endif
	stm32flash $(call stm32flash_mode,$(PORT)) -b 115200 -w $(BIN) -v -g 0x08000000 '$(PORT)'
else ifeq ($(FLASH_TOOL),openocd)
ifneq ($(BOOTSTRAP),0)
	@scripts/bootstrap.sh flash
endif
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c "program $(BIN) 0x08000000 verify reset exit"
else
	$(error FLASH_TOOL must be openocd or stm32flash, not '$(FLASH_TOOL)')
endif

debug: setup
ifneq ($(BOOTSTRAP),0)
	@scripts/bootstrap.sh debug
endif
	$(call build,firmware-debug,baro.elf)
	$(call build,host-release,baro-emu)
	@scripts/debug.sh $(RELEASE)/tools/baro-emu/baro-emu $(DEBUG_FIRMWARE) build/debug-console.txt

# OpenOCD serves the board's debug port to gdb on GDB_PORT; gdb writes the image into flash
# and stops at main. OpenOCD ends with the gdb session.
debug-board: firmware-debug
ifneq ($(BOOTSTRAP),0)
	@scripts/bootstrap.sh debug-board
endif
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c "gdb_port $(GDB_PORT)" \
	  -c "telnet_port disabled" -c "tcl_port disabled" & \
	openocd=$$!; \
	gdb-multiarch -q -ex "file $(DEBUG_FIRMWARE)" \
	  -ex "target extended-remote localhost:$(GDB_PORT)" -ex "monitor reset halt" -ex load \
	  -ex "tbreak main" -ex continue; \
	status=$$?; kill $$openocd 2>/dev/null; exit $$status

monitor: setup
	$(call build,host-release,baro-log)
	@echo "monitor: reading $(PORT) at $(BAUD) baud (PORT=... BAUD=... to change); Ctrl-C stops" >&2
	@$(RELEASE)/tools/baro-log/baro-log --port '$(PORT)' --baud '$(BAUD)' --live

bench: firmware firmware-debug host-release
	@tests/firmware/budgets.sh $(FIRMWARE)
	@tests/firmware/stack_bound.py $(FIRMWARE)
	@$(RELEASE)/bench/period-bench
	@$(RELEASE)/bench/sim_bench
	@$(RELEASE)/bench/emu-bench $(FIRMWARE)
	@$(RELEASE)/bench/drift-bench $(FIRMWARE) 3600
	@$(RELEASE)/bench/drift-bench $(FIRMWARE) 723 examples/climb.csv
	@$(RELEASE)/bench/air-bench $(FIRMWARE) examples/climb.csv
	@$(RELEASE)/bench/log_bench
	@$(RELEASE)/bench/gdb-bench
	@$(RELEASE)/bench/loader-bench $(FIRMWARE)
	@scripts/serial_bench.sh 600 $(FIRMWARE) $(RELEASE)/tools/baro-emu/baro-emu $(RELEASE)/tools/baro-log/baro-log
	@$(RELEASE)/tests/emu/diff/emu-diff --figures --seconds 3 --every-until 0.5 --slice 10 \
	  --no-it-slices $(FIRMWARE) $(DEBUG_FIRMWARE) | sed -n 's/^figures: /emu-diff, -Os and -Og: /p'
	@$(RELEASE)/tests/emu/diff/emu-diff --figures --seeds 50 --checkpoints 4 --random-slices 16 \
	  | sed -n 's/^figures: /emu-diff, generated images: /p'

fuzz: setup
	$(call build,fuzz,$(FUZZ_TARGETS))
	@scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

soak: firmware host-release
	@SOAK_RX_FLOOD='$(SOAK_RX_FLOOD)' SOAK_DAY_SECONDS='$(SOAK_DAY_SECONDS)' scripts/soak.sh $(SOAK_DAYS) $(FIRMWARE) $(RELEASE)/tools/baro-emu/baro-emu \
	  $(RELEASE)/tools/baro-log/baro-log

install: image tools
	@cmake --install build/firmware --prefix '$(PREFIX)'
	@cmake --install $(RELEASE) --prefix '$(PREFIX)'

# Every C and C++ source the project keeps (the build trees excluded).
SOURCES_CMD := git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || \
               find app platform sim emu tools tests -name '*.[ch]' -o -name '*.cpp'
format:
	@clang-format -i $$($(SOURCES_CMD))

format-check:
	@clang-format --dry-run -Werror $$($(SOURCES_CMD))

clean:
	rm -rf build
