// The board as the application sees it: bring-up, waits, the console and the sensor bus.
#pragma once

#include <cstdint>

#include "hardware_serial.h"
#include "i2c.h"
#include "print.h"

// Clock tree, interrupt priorities and the millisecond tick. Called once before main.
void init();

// Busy wait of ms milliseconds, independent of the tick; interrupt time comes on top.
void delay(uint32_t ms);
