// A firmware image as the emulated board loads it: the loadable segments of a 32-bit
// little-endian ARM ELF file and its symbols. A segment's file bytes go to its load address;
// the rest of its memory size is zero at its run address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct Segment {
  std::uint32_t address = 0;        // load address
  std::uint32_t run_address = 0;    // where the program uses it (.data copied from flash)
  std::vector<std::uint8_t> bytes;  // file contents; the rest of mem_size is zero at run_address
  std::uint32_t mem_size = 0;
};

struct Symbol {
  std::string name;  // as in the file (mangled)
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  bool function = false;
};

struct Image {
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;

  // The first function whose demangled name starts with prefix, e.g. "compensate(".
  const Symbol* find_function(std::string_view demangled_prefix) const;
};

// Reads an image. On failure returns nullopt and one line in error naming the file and what
// is wrong with it (not a file, not a 32-bit little-endian ARM ELF, a segment outside flash
// and SRAM).
std::optional<Image> load_elf(const std::string& path, std::string& error);

// The same checks on bytes already in memory; name is used in the error line.
std::optional<Image> parse_elf(const std::vector<std::uint8_t>& file, const std::string& name,
                               std::string& error);

}  // namespace emu
