// Runs the tools as subprocesses and reads what they wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "process.h"

namespace emu_test {

// Exit status (-1 if the process did not exit normally), stdout and stderr, kept apart.
using Run = proc::Result;

// Runs program with args, without a shell.
Run run(const std::string& program, const std::vector<std::string>& args);

std::string read_file(const std::string& path);
// A fresh path in the test's temporary directory.
std::string temp_path(const std::string& name);
// One of the test's own images (tests/emu/images), as built.
std::string image_path(const std::string& name);
// One of the test's own images, loaded (the test fails when it cannot be).
emu::Image load_image(const std::string& name);
// The address of one of an image's symbols without its Thumb bit (the test fails when there is
// no such symbol).
std::uint32_t symbol(const emu::Image& image, const std::string& name);
// Lines of text, without their endings.
std::vector<std::string> lines(const std::string& text);

}  // namespace emu_test
