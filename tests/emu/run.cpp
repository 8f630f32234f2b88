#include "run.h"

#include <sstream>

namespace emu_test {

std::string read_file(const std::string& path) { return proc::slurp(path); }

std::string temp_path(const std::string& name) {
  static int count = 0;
  return proc::scratch(std::to_string(count++) + "_" + name).string();
}

std::string image_path(const std::string& name) {
  return std::string(EMU_TEST_IMAGES) + "/" + name + ".elf";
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
