/*
 * Gives the emulator tests their file, image and process helpers. A failed image load or symbol
 * lookup is recorded as a test failure and yields an empty image or 0, so the calling test carries
 * on.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace emu_test {

std::string read_file(const std::string& path) { return proc::slurp(path); }

std::string temp_path(const std::string& name) {
  // The count lets one test process ask for the same name twice and get two paths.
  static int count = 0;
  return proc::scratch(std::to_string(count++) + "_" + name).string();
}

std::string image_path(const std::string& name) {
  return std::string(EMU_TEST_IMAGES) + "/" + name + ".elf";
}

emu::Image load_image(const std::string& name) {
  std::string error;
  std::optional<emu::Image> image = emu::load_elf(image_path(name), error);
  EXPECT_TRUE(image.has_value()) << error;
  return image ? *image : emu::Image{};
}

std::uint32_t symbol(const emu::Image& image, const std::string& name) {
  for (const emu::Symbol& s : image.symbols) {
    // Bit 0 is the Thumb mark: 0x08000101 comes back as 0x08000100.
    if (s.name == name) return s.value & ~1u;
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Run run(const std::string& program, const std::vector<std::string>& args) {
  return proc::run(program, args);
}

}  // namespace emu_test
