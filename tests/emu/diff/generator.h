// Random small images of busy waits, each made from a string of choice bytes (a fuzzer's
// input, or bytes drawn from a seed): waits on the cycle counter, on SysTick, on flags and
// counts the SysTick handler sets, on a GPIO input and on USART1's transmitter; counters
// that cross 0, 2^31 and 2^32; overlapping stores; IT blocks; CBZ and CBNZ; PUSH and POP;
// waits under PRIMASK or BASEPRI; a wait in the handler; and counts kept on the stack, as
// code built without optimisation keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "sim/bus.h"

namespace emu_diff {

// The shapes a generated image may hold, by name (for reports and for asking for one).
enum class Shape : std::uint8_t {
  cycle_counter,    // elapsed cycles against a bound
  count_flag,       // SysTick's COUNTFLAG
  ticks,            // a tick count the handler raises
  flag,             // a flag the handler sets, left by CBNZ or CBZ
  wrap_counter,     // a counter the loop steps that crosses 0, 2^31 or 2^32
  overlap,          // a word and a narrower store over part of it, every iteration
  it_block,         // an IT block inside the loop
  push_pop,         // a push and pop inside the loop
  stack_counts,     // start and bound kept on the stack (-O0)
  gpio_input,       // SDA on GPIOB IDR, while a stuck-sda window holds it low
  usart_tx,         // a byte sent, then TXE or TC
  stopped_counter,  // a wait that reads the cycle counter while it does not count
  count,
};
const char* shape_name(Shape s);

struct Generated {
  emu::Image image;
  std::uint32_t code_address = 0;
  std::vector<std::uint8_t> code;          // the instructions after the vector table
  std::string text;                        // the same as assembler source
  std::vector<Shape> shapes;               // the waits of the main loop, in order
  std::vector<std::uint32_t> heads;        // the loops' first instructions
  std::vector<std::uint32_t> breakpoints;  // instructions inside loops, and the handler's first
  std::vector<std::uint32_t> variables;    // SRAM words the image writes
  double rx_flood = 0;
  std::vector<sim::FaultWindow> faults;
  sim::Nanos run_ns = 0;    // how long to run it
  std::string description;  // one line: the settings and the shapes
};

// The image the bytes choose; bytes past the end read as zero, so every input makes one.
Generated generate(const std::uint8_t* data, std::size_t size);
// Choice bytes drawn from a seed, of a length that lets every choice be made.
std::vector<std::uint8_t> seed_bytes(std::uint64_t seed);
// Choice bytes whose image holds the shape (its first wait) with settings that make it
// meaningful (a stuck-sda window for gpio_input, a stopped counter for stopped_counter).
std::vector<std::uint8_t> shape_bytes(Shape s, std::uint64_t seed);

}  // namespace emu_diff
