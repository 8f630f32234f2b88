// Fuzz target: baro-emu's image loader and the first milliseconds of a run, on arbitrary files.
//
// The input is the file. Checks:
// - a file that is not a loadable image is refused with one line that names the file;
// - a loaded image runs for 3 ms of device time on the emulated board without a finding, and
//   when the board stops (a fault, an access no model covers) it says why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "sim/world.h"

namespace {

constexpr sim::Nanos run_ns = 3 * sim::ns_per_ms;
constexpr const char* file_name = "input.elf";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "emu_image_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  std::string error;
  const std::optional<emu::Image> image = emu::parse_elf(file, file_name, error);
  if (!image) {
    if (error.empty() || error.find('\n') != std::string::npos ||
        error.find(file_name) == std::string::npos) {
      fail("refusal is not one line naming the file: '" + error + "'");
    }
    return 0;
  }
  if (!error.empty()) fail("an image was loaded with an error: '" + error + "'");

  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  config.usart1 = [](std::uint8_t) {};
  config.usart2_line = [](std::string_view) {};
  config.warning = [](std::string_view) {};
  emu::Board board(*image, config);
  const emu::Status status = board.run_until(run_ns);
  if (status == emu::Status::running && board.now() < run_ns) {
    fail("the board stopped early without saying so");
  }
  if (status != emu::Status::running && board.report().empty()) {
    fail("the board stopped without a report");
  }
  board.finish();
  return 0;
}
