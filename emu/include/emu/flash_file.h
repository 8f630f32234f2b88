// The flash kept in a file across runs: exactly the chip's 512 KiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// The file's bytes; an empty vector when it does not exist (the chip's flash starts erased);
// nullopt with one line in error when it cannot be read or is not flash_size bytes.
std::optional<std::vector<std::uint8_t>> read_flash_file(const std::string& path,
                                                         std::string& error);
// Writes bytes to a new file beside path and renames it over path once every byte is on
// disk; false with one line in error otherwise (path is then as it was).
bool write_flash_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                      std::string& error);

}  // namespace emu
