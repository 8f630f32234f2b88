/*
 * Reads a 32-bit little-endian ARM ELF file into an Image of loadable segments and symbols.
 * load_elf accepts a regular file, reads it whole and passes the bytes to parse_elf, which checks
 * the headers, then checks and copies the segments, and last lets read_symbols add the names. A
 * refusal returns no image and puts the reason in error. A missing or damaged symbol table is no
 * refusal: the image then has fewer symbols or none.
 */
#include "emu/elf_image.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "emu/memory_map.h"

namespace emu {
namespace {

constexpr std::uint16_t machine_arm = 40;
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t sht_symtab = 2;
constexpr std::uint8_t stt_func = 2;

// Does not check the range: the caller must know that four bytes exist at this offset. The casts
// come before the shifts because a byte of 0x80 or more shifted by 24 would overflow an int.
std::uint32_t u32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
         static_cast<std::uint32_t>(f[at + 2]) << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8);
}

// Takes 64-bit values so that the sum of a 32-bit address and size cannot wrap round to a small
// number and pass.
bool inside(std::uint64_t first, std::uint64_t bytes, std::uint64_t region, std::uint64_t extent) {
  return first >= region && first + bytes <= region + extent;
}

bool in_memory(std::uint64_t at, std::uint64_t count) {
  return inside(at, count, flash_base, flash_size) || inside(at, count, sram_base, sram_size);
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. A name that is
  // not a mangled C++ one, such as a C function's, fails here and is returned as it is.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// Adds the named entries of the first symbol table. Offsets from the file are checked before use,
// and one that points outside the file ends the reading without an error.
void read_symbols(const std::vector<std::uint8_t>& f, Image& image) {
  const std::uint32_t shoff = u32(f, 32);
  const std::uint16_t shentsize = u16(f, 46);
  const std::uint16_t shnum = u16(f, 48);
  // A section header has 40 bytes, so a smaller entry size could not hold the fields read below.
  // The table's end is worked out in 64 bits, as the offset alone may be close to 4 GiB.
  if (shoff == 0 || shentsize < 40 || shoff + std::uint64_t{shnum} * shentsize > f.size()) return;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (u32(f, sh + 4) != sht_symtab) continue;
    const std::uint32_t offset = u32(f, sh + 16);
    const std::uint32_t size = u32(f, sh + 20);
    // For a symbol table, the link is the index of the section with its strings.
    const std::uint32_t link = u32(f, sh + 24);
    if (link >= shnum || std::uint64_t{offset} + size > f.size()) return;
    const std::size_t strsh = shoff + std::size_t{link} * shentsize;
    const std::uint32_t stroff = u32(f, strsh + 16);
    const std::uint32_t strsize = u32(f, strsh + 20);
    if (std::uint64_t{stroff} + strsize > f.size()) return;
    // An entry has 16 bytes; an incomplete one at the end is left out.
    for (std::uint32_t s = 0; s + 16 <= size; s += 16) {
      const std::size_t sym = offset + s;
      const std::uint32_t name = u32(f, sym);
      if (name >= strsize) continue;
      const char* begin = reinterpret_cast<const char*>(f.data() + stroff + name);
      // The length is bounded by the string table's end, since the last string may lack its
      // terminating zero.
      const std::size_t length = strnlen(begin, strsize - name);
      if (length == 0) continue;
      // The low four bits of the info byte are the symbol's type, the high four its binding: 0x12
      // is a global function, as 0x12 & 0xF = 2.
      image.symbols.push_back({std::string(begin, length), u32(f, sym + 4), u32(f, sym + 8),
                               (f[sym + 12] & 0xF) == stt_func});
    }
    return;
  }
}

}  // namespace

// Returns the first match in table order, or null. The prefix is compared with the demangled name,
// so "run(" finds the function whatever its parameters, while "run" would also match "runner()".
// The pointer is into symbols and lasts as long as that vector is unchanged.
const Symbol* Image::find_function(std::string_view demangled_prefix) const {
  for (const Symbol& symbol : symbols) {
    if (symbol.function && demangle(symbol.name).starts_with(demangled_prefix)) return &symbol;
  }
  return nullptr;
}

std::optional<Image> parse_elf(const std::vector<std::uint8_t>& f, const std::string& name,
                               std::string& error) {
  // 52 bytes are a whole ELF header, so the header fields can be read without further checks. The
  // literal is split because the E would otherwise be taken as a hex digit of \x7f.
  if (f.size() < 52 || std::memcmp(f.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0) {
    error = name + ": not an ELF file";
    return std::nullopt;
  }
  if (f[4] != 1 || f[5] != 1 || u16(f, 18) != machine_arm) {
    error = name + ": not a 32-bit little-endian ARM ELF file";
    return std::nullopt;
  }
  const std::uint32_t phoff = u32(f, 28);
  const std::uint16_t phentsize = u16(f, 42);
  const std::uint16_t phnum = u16(f, 44);
  if (phentsize < 32 || std::uint64_t{phoff} + std::uint64_t{phnum} * phentsize > f.size()) {
    error = name + ": program headers lie outside the file";
    return std::nullopt;
  }
  Image image;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (u32(f, ph) != pt_load) continue;
    const std::uint32_t offset = u32(f, ph + 4);
    const std::uint32_t vaddr = u32(f, ph + 8);
    const std::uint32_t paddr = u32(f, ph + 12);
    const std::uint32_t filesz = u32(f, ph + 16);
    const std::uint32_t memsz = u32(f, ph + 20);
    if (memsz == 0) continue;
    // Refusing filesz > memsz also keeps memsz - filesz below from wrapping.
    if (std::uint64_t{offset} + filesz > f.size() || filesz > memsz) {
      error = name + ": segment at " + hex(paddr) + " lies outside the file";
      return std::nullopt;
    }
    // The file's bytes go to the load address; the rest of the segment is zero at its run
    // address (where .bss lives), not in flash.
    const std::uint64_t tail = std::uint64_t{vaddr} + filesz;
    const std::string memories = " outside flash (" + hex(flash_base) + ", 512 KiB) and SRAM (" +
                                 hex(sram_base) + ", 64 KiB)";
    // A segment without file bytes, such as one for .bss alone, loads nothing, so its load address
    // is not checked.
    if (filesz != 0 && !in_memory(paddr, filesz)) {
      error = name;
      error += ": segment at " + hex(paddr);
      error += " of " + std::to_string(filesz) + " bytes lies" + memories;
      return std::nullopt;
    }
    // With 0x100 file bytes of 0x500 in memory at run address 0x20000000, the tail is 0x400 bytes
    // at 0x20000100.
    if (memsz > filesz && !in_memory(tail, memsz - filesz)) {
      error = name;
      error += ": segment at " + hex(paddr);
      error += ": its " + std::to_string(memsz - filesz) + " zero-filled bytes at ";
      error += hex(static_cast<std::uint32_t>(tail)) + " lie" + memories;
      return std::nullopt;
    }
    Segment segment;
    segment.address = paddr;
    segment.run_address = vaddr;
    segment.mem_size = memsz;
    segment.bytes.assign(f.begin() + offset, f.begin() + offset + filesz);
    image.segments.push_back(std::move(segment));
  }
  if (image.segments.empty()) {
    error = name + ": no loadable segment";
    return std::nullopt;
  }
  read_symbols(f, image);
  return image;
}

std::optional<Image> load_elf(const std::string& path, std::string& error) {
  constexpr const char* accepted = "; accepted: the firmware's ELF file";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = path + ": not a readable file: " + std::generic_category().message(errno) + accepted;
    return std::nullopt;
  }
  // Checked before the file is opened, because opening a FIFO without a writer would already
  // block. stat follows links, so a link to a regular file is accepted.
  if (!S_ISREG(info.st_mode)) {
    // Named for what it is: a pipe or a device would be read without end.
    const char* what = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISFIFO(info.st_mode) ? "a pipe (FIFO)"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                                                : "a special file";
    error = path + ": not a readable file: " + what + ", not a regular file" + accepted;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": not a readable file: " + std::generic_category().message(errno) + accepted;
    return std::nullopt;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return parse_elf(bytes, path, error);
}

}  // namespace emu
