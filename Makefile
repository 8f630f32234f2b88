# baro: firmware for an STM32F103VE with a BMP085 barometer.
#   make run            build, then run the firmware image on the emulated board with a
#                       simulated sensor, paced to the wall clock, until interrupted
#                       (SECONDS=N: N seconds of device time)
#   make test           build the firmware and the host tools, run every test
#   make firmware       build build/firmware/baro.elf, .bin, .hex and the linker map
#   make firmware-levels  build the same image at -O0, -Og and -O2 (build/firmware-O0,
#                       build/firmware-debug, build/firmware-O2)
#   make flash          write baro.bin to a board (FLASH_TOOL=openocd | stm32flash, PORT=...)
#   make monitor        read a board's console into readings (PORT=/dev/ttyUSB0)
#   make bench          print the size, speed and timing figures
#   make fuzz           run each fuzz target for FUZZ_SECONDS (default 60) and print its figures
#   make clean          remove the build trees

JOBS ?= 2
FLASH_TOOL ?= openocd
PORT ?= /dev/ttyUSB0
SECONDS ?=
FUZZ_SECONDS ?= 60

FIRMWARE := build/firmware/baro.elf
BIN := build/firmware/baro.bin
RUN_ARGS := $(if $(SECONDS),--seconds $(SECONDS),)

.PHONY: all setup run test firmware firmware-levels host host-release flash monitor bench fuzz clean

all: firmware host

setup:
	@scripts/bootstrap.sh

firmware: setup
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

host: setup
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

# The optimised tools only: the tests are built and run in the host build.
RELEASE_TARGETS := baro-emu baro-sim baro-log period-bench sim_bench emu-bench air-bench log_bench

host-release: setup
	@cmake --preset host-release >/dev/null
	@cmake --build --preset host-release -j $(JOBS) --target $(RELEASE_TARGETS)

# The same firmware at the other optimisation levels, which the emulator's tests also run.
FIRMWARE_LEVELS := firmware-O0 firmware-debug firmware-O2

firmware-levels: setup
	@for preset in $(FIRMWARE_LEVELS); do \
	  cmake --preset $$preset >/dev/null && \
	  cmake --build --preset $$preset -j $(JOBS) --target baro.elf >/dev/null || exit 1; \
	done

test: firmware firmware-levels host
	ctest --preset host -j $(JOBS)

run: firmware host-release
	build/host-release/emu/baro-emu --realtime $(RUN_ARGS) $(FIRMWARE)

flash: firmware
ifeq ($(FLASH_TOOL),stm32flash)
	@scripts/bootstrap.sh flash
	stm32flash -b 115200 -w $(BIN) -v -g 0x08000000 '$(PORT)'
else ifeq ($(FLASH_TOOL),openocd)
	@scripts/bootstrap.sh flash
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c "program $(BIN) 0x08000000 verify reset exit"
else
	$(error FLASH_TOOL must be openocd or stm32flash, not '$(FLASH_TOOL)')
endif

monitor: host-release
	build/host-release/tools/baro-log/baro-log --port '$(PORT)' --live

bench: firmware host-release
	@tests/firmware/budgets.sh $(FIRMWARE)
	@tests/firmware/stack_bound.py $(FIRMWARE)
	@build/host-release/tools/baro-sim/period-bench
	@build/host-release/sim/sim_bench
	@build/host-release/emu/emu-bench $(FIRMWARE)
	@build/host-release/emu/air-bench $(FIRMWARE) examples/climb.csv
	@build/host-release/tests/log/log_bench

# The fuzz targets, built with clang and libFuzzer in their own build tree.
FUZZ_TARGETS := app_fuzz log_parser_fuzz emu_image_fuzz

fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
