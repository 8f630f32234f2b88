// The board's last resort: the assert report and the fault path.
#pragma once

#include <cstdint>

// Interrupts off, peripherals reset, then the LED on PC15 blinks for ever.
extern "C" [[noreturn]] void fault_path();

// Writes "ERROR: FAILED ASSERT(expr): file: line" on USART2, then takes the fault path.
[[noreturn]] void assert_failed(const char* expr, const char* file, uint32_t line);

#define BARO_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : assert_failed(#expr, __FILE_NAME__, __LINE__))
