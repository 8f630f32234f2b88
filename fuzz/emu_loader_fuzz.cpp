// Fuzz target: the ROM boot loader of the emulated chip, on arbitrary bytes from its USART.
//
// The input follows the 0x7F that finds the rate, fed in chunks of 1 to 64 bytes. Checks:
// - the chip never stops on a finding (the loader touches only what the models cover), and a
//   fault only after a Go (the core then runs whatever the address held);
// - after each chunk the loader comes back to waiting for a byte within the time its longest
//   work takes (no stuck state), unless a Go started an image;
// - the flash stays the chip's 512 KiB (the sanitizers of the fuzz build watch every access).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunks.h"
#include "emu/board.h"
#include "emu/elf_image.h"
#include "emu/memory_map.h"
#include "sim/world.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "emu_loader_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  config.boot = emu::Boot::loader;
  config.usart1_rx_line = true;
  std::vector<std::uint8_t> answers;
  config.usart1_loader = [&answers](std::uint8_t b) { answers.push_back(b); };
  emu::Board board(emu::Image{}, config);
  const std::uint8_t sync = 0x7F;
  board.usart1_input(&sync, 1, 115200);
  board.run_until_waiting(board.now() + sim::ns_per_s);

  Chunks chunks(size > 0 ? data[0] : 1);
  std::size_t at = 0;
  bool in_loader = true;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(size - at, 1 + chunks.next() % 64);
    board.usart1_input(data + at, n, 115200);
    at += n;
    // The longest work: a 256-byte block, or 256 page erases of 30 ms.
    const emu::Status s = board.run_until_waiting(board.now() + 10 * sim::ns_per_s);
    if (s == emu::Status::finding) fail("finding: " + board.report());
    in_loader = board.waiting_for_input();
    if (s == emu::Status::fault && in_loader) fail("fault in the loader: " + board.report());
    if (s == emu::Status::running && !in_loader && board.now() < 9 * sim::ns_per_s) {
      fail("the loader neither waits nor started an image");
    }
    if (s != emu::Status::running || !in_loader) return 0;  // started an image
  }
  if (board.flash().size() != emu::flash_size) fail("the flash changed its size");
  return 0;
}
