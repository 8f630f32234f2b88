// loader-bench: the device time a flash through the ROM boot loader takes, for the image's
// bytes, as stm32flash does it (the pages erased in one Erase command, 256-byte blocks each
// written and read back, then Go), with a host that answers at once: the wire at 115200 8E1
// and the flash work, against the data sheet's ranges for page erase and half-word programming.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "emu/memory_map.h"
#include "sim/world.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t baud = 115200;

struct Session {
  explicit Session(sim::World& world) {
    emu::BoardConfig config;
    config.world = &world;
    config.boot = emu::Boot::loader;
    config.usart1_rx_line = true;
    config.usart1_loader = [this](std::uint8_t b) { got.push_back(b); };
    board.emplace(emu::Image{}, config);
  }
  // Sends, runs until the loader waits again; false unless the answer ends in ACK.
  bool say(Bytes bytes) {
    got.clear();
    board->usart1_input(bytes.data(), bytes.size(), baud);
    board->run_until_waiting(board->now() + 60 * sim::ns_per_s);
    return !got.empty() && got.back() == 0x79;
  }
  static Bytes command(std::uint8_t c) { return {c, static_cast<std::uint8_t>(c ^ 0xFF)}; }
  static Bytes address(std::uint32_t a) {
    Bytes b{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
            static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    b.push_back(static_cast<std::uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]));
    return b;
  }
  std::optional<emu::Board> board;
  Bytes got;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : BARO_FIRMWARE_ELF;
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(path, error);
  if (!image) {
    std::fprintf(stderr, "loader-bench: %s\n", error.c_str());
    return 2;
  }
  Bytes bin;
  for (const emu::Segment& s : image->segments) {
    if (s.bytes.empty() || s.address - emu::flash_base >= emu::flash_size) continue;
    const std::size_t at = s.address - emu::flash_base;
    if (bin.size() < at + s.bytes.size()) bin.resize(at + s.bytes.size(), 0xFF);
    std::copy(s.bytes.begin(), s.bytes.end(), bin.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const std::size_t pages = (bin.size() + emu::flash_page_size - 1) / emu::flash_page_size;
  const std::size_t blocks = (bin.size() + 255) / 256;
  bin.resize(blocks * 256, 0xFF);

  sim::World world;
  Session s(world);
  bool ok = s.say({0x7F});
  const sim::Nanos start = s.board->now();
  Bytes erase{static_cast<std::uint8_t>(pages - 1)};
  std::uint8_t x = erase[0];
  for (std::size_t p = 0; p < pages; ++p) {
    erase.push_back(static_cast<std::uint8_t>(p));
    x ^= static_cast<std::uint8_t>(p);
  }
  erase.push_back(x);
  ok = ok && s.say(Session::command(0x43)) && s.say(erase);
  const sim::Nanos erased = s.board->now();
  for (std::size_t b = 0; ok && b < blocks; ++b) {
    const auto at = static_cast<std::uint32_t>(emu::flash_base + b * 256);
    Bytes block{0xFF};
    std::uint8_t sum = 0xFF;
    for (std::size_t i = 0; i < 256; ++i) {
      block.push_back(bin[b * 256 + i]);
      sum ^= bin[b * 256 + i];
    }
    block.push_back(sum);
    ok = s.say(Session::command(0x31)) && s.say(Session::address(at)) && s.say(block);
    ok = ok && s.say(Session::command(0x11)) && s.say(Session::address(at));
    if (ok) {
      s.say({0xFF, 0x00});
      ok = s.got.size() == 257 &&
           Bytes(s.got.begin() + 1, s.got.end()) ==
               Bytes(bin.begin() + static_cast<std::ptrdiff_t>(b * 256),
                     bin.begin() + static_cast<std::ptrdiff_t>(b * 256 + 256));
    }
  }
  const sim::Nanos written = s.board->now();
  ok = ok && s.say(Session::command(0x21));
  if (!ok) {
    std::fprintf(stderr, "loader-bench: the boot loader refused a step of the flash\n");
    return 1;
  }
  const double erase_s = static_cast<double>(erased - start) / 1e9;
  const double write_s = static_cast<double>(written - erased) / 1e9;
  const double half_words = static_cast<double>(blocks) * 128;
  std::printf(
      "loader-bench: %zu bytes of %s through the ROM boot loader at %u 8E1, a host that "
      "answers at once\n",
      bin.size(), path.c_str(), baud);
  std::printf(
      "  erase of %zu pages (one command): %.3f s device time (data sheet: %.2f to %.2f s)\n",
      pages, erase_s, 0.020 * static_cast<double>(pages), 0.040 * static_cast<double>(pages));
  std::printf(
      "  %zu blocks written and read back: %.3f s, of which programming %.3f s (data sheet: "
      "%.3f to %.3f s)\n",
      blocks, write_s, half_words * 52.5e-6, half_words * 40e-6, half_words * 70e-6);
  std::printf("  from the 0x7F's answer to Go: %.3f s device time\n",
              static_cast<double>(s.board->now() - start) / 1e9);
  return 0;
}
