// The firmware image as the linker left it: vector table, memory layout, no heap, and the
// order of the static constructors.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the linked firmware and the linker's map on the host and checks them as data, running none
// of the firmware. The suite set-up loads both files once; Elf copies the section headers and
// symbols out of the image bytes, and SetUp stops a test when either file gave nothing usable. The
// tests then compare three kinds of address that must agree: words stored in sections, symbol
// values and section bounds. The map answers what the image cannot, namely which archive member
// supplied a function.
constexpr uint32_t FLASH_BASE = 0x0800'0000;
constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr uint32_t SRAM_BASE = 0x2000'0000;
constexpr uint32_t SRAM_SIZE = 64 * 1024;
// That is 76 words, 304 bytes; IRQ n sits at index 16 + n.
constexpr uint32_t VECTOR_COUNT = 16 + 60;  // initial SP, 15 core exceptions, 60 IRQs

// A file that cannot be opened gives an empty string, not an error; SetUp is where that shows.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Just enough of a 32-bit little-endian ELF reader for sections and symbols.
class Elf {
 public:
  struct Section {
    // The order is that of the first seven words of an ELF section header, because the constructor
    // fills them by position.
    uint32_t name_index, type, flags, addr, offset, size, link;
    std::string name;
  };

  // Each early return leaves valid_ false, so callers must ask valid() before they trust the
  // sections or symbols.
  explicit Elf(std::string bytes) : bytes_(std::move(bytes)) {
    // 52 bytes is the size of a 32-bit ELF header; byte 4 is the class (1: 32-bit) and byte 5 the
    // byte order (1: little-endian).
    if (bytes_.size() < 52 ||
        bytes_.compare(0, 4,
                       "\x7f"
                       "ELF") != 0 ||
        bytes_[4] != 1 || bytes_[5] != 1) {
      return;
    }
    const uint32_t shoff = u32(32);
    const uint16_t shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    // The sum is done in 64 bits, so a huge table offset cannot wrap around and pass.
    if (shentsize != 40 || shoff + uint64_t{shnum} * shentsize > bytes_.size()) return;
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint32_t at = shoff + i * 40u;
      sections_.push_back({u32(at),
                           u32(at + 4),
                           u32(at + 8),
                           u32(at + 12),
                           u32(at + 16),
                           u32(at + 20),
                           u32(at + 24),
                           {}});
    }
    if (shstrndx >= sections_.size()) return;
    // Names need a second pass: the table that holds them is itself a section, reachable only once
    // the headers are read.
    for (Section& s : sections_) s.name = string_at(sections_[shstrndx], s.name_index);
    for (const Section& s : sections_) {
      if (s.type != 2) continue;  // SHT_SYMTAB
      // A symbol entry is 16 bytes, with the name's index at 0 and the value at 4. An image
      // without a symbol table is still valid, only with no symbols.
      for (uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
        symbols_.emplace(string_at(sections_.at(s.link), u32(at)), u32(at + 4));
      }
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }
  const std::vector<Section>& sections() const { return sections_; }

  std::optional<Section> section(const std::string& name) const {
    for (const Section& s : sections_) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }

  // Local symbols of different objects may share a name, and then any one of them may be returned;
  // ask only for names unique in the image.
  std::optional<uint32_t> symbol(const std::string& name) const {
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }

  // For a function, pass the value with its Thumb bit (bit 0) set, as symbols, vectors and
  // constructor entries all carry it.
  std::vector<std::string> symbols_at(uint32_t value) const {
    std::vector<std::string> names;
    for (const auto& [name, v] : symbols_) {
      if (v == value) names.push_back(name);
    }
    return names;
  }

  const std::multimap<std::string, uint32_t>& symbols() const { return symbols_; }

  // The words of a section's contents.
  std::vector<uint32_t> words(const Section& s) const {
    std::vector<uint32_t> out;
    // A tail shorter than a word is dropped: 10 bytes give 2 words. Not for .bss, which has no
    // contents in the file.
    for (uint32_t at = s.offset; at + 4 <= s.offset + s.size; at += 4) out.push_back(u32(at));
    return out;
  }

 private:
  uint32_t u32(uint32_t at) const {
    if (at + 4 > bytes_.size()) return 0;
    uint32_t v;
    // The offset may be unaligned, hence the copy; it keeps the file's byte order, so the host
    // must be little-endian too.
    std::memcpy(&v, bytes_.data() + at, 4);
    return v;
  }
  uint16_t u16(uint32_t at) const { return static_cast<uint16_t>(u32(at) & 0xFFFF); }
  std::string string_at(const Section& table, uint32_t index) const {
    const uint64_t at = uint64_t{table.offset} + index;
    if (at >= bytes_.size()) return {};
    // The name ends at its first zero byte; c_str() supplies one even if the file is cut off
    // inside the table.
    return std::string(bytes_.c_str() + at);
  }

  std::string bytes_;
  std::vector<Section> sections_;
  std::multimap<std::string, uint32_t> symbols_;
  bool valid_ = false;
};

bool in_flash(uint32_t addr, uint32_t size) {
  // The end is exclusive: 2 bytes at 0x0807FFFE end at 0x08080000 and still fit. The 64-bit sum
  // keeps a large size from wrapping.
  return addr >= FLASH_BASE && uint64_t{addr} + size <= uint64_t{FLASH_BASE} + FLASH_SIZE;
}
bool in_sram(uint32_t addr, uint32_t size) {
  return addr >= SRAM_BASE && uint64_t{addr} + size <= uint64_t{SRAM_BASE} + SRAM_SIZE;
}

class FirmwareImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    elf_ = new Elf(read_file(BARO_FIRMWARE_ELF));
    map_ = new std::string(read_file(BARO_FIRMWARE_MAP));
  }
  static void TearDownTestSuite() {
    delete elf_;
    delete map_;
  }

  void SetUp() override {
    // make test builds the firmware first: a missing image is a failure, not a skip.
    ASSERT_TRUE(elf_->valid()) << "no readable firmware image at " << BARO_FIRMWARE_ELF;
    ASSERT_FALSE(map_->empty()) << "no linker map at " << BARO_FIRMWARE_MAP;
  }

  // EXPECT, since ASSERT cannot be used in a function that returns a value. A missing name yields
  // 0, which no valid vector equals.
  static uint32_t function(const std::string& name) {
    const std::optional<uint32_t> addr = elf_->symbol(name);
    EXPECT_TRUE(addr.has_value()) << name << " is not in the image";
    return addr.value_or(0);
  }

  // The archive member that supplied an input section, from the linker map.
  static std::string origin_of(const std::string& input_section) {
    std::istringstream lines(*map_);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      // With a short name, address, size and origin follow on the same line. With a long one this
      // line ends after the name, and on the next line first takes the address, leaving size and
      // origin to read.
      if (!found && first == input_section) {
        found = true;
        std::string addr, size, origin;
        if (fields >> addr >> size >> origin) return origin;  // all on one line
      } else if (found) {
        std::string size, origin;
        if (fields >> size >> origin) return origin;  // a long name pushes the rest down
      }
    }
    return {};
  }

  // Without the section the result is empty, so callers check the size before they index.
  static std::vector<uint32_t> vectors() {
    const auto table = elf_->section(".isr_vector");
    return table ? elf_->words(*table) : std::vector<uint32_t>{};
  }

  static inline Elf* elf_ = nullptr;
  static inline std::string* map_ = nullptr;
};

TEST_F(FirmwareImage, VectorTableStartsFlashWithTheStackAtTheTopOfSram) {
  const auto table = elf_->section(".isr_vector");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->addr, FLASH_BASE);
  const std::vector<uint32_t> words = vectors();
  ASSERT_EQ(words.size(), VECTOR_COUNT);
  // 0x20010000, one past the last SRAM byte: a push lowers the stack pointer before it stores.
  EXPECT_EQ(words[0], SRAM_BASE + SRAM_SIZE);
}

TEST_F(FirmwareImage, EveryVectorIsAThumbAddressInFlash) {
  const std::vector<uint32_t> words = vectors();
  ASSERT_EQ(words.size(), VECTOR_COUNT);
  // Word 0 is the stack pointer, not a code address. Bit 0 marks Thumb state and is masked off for
  // the range check; 2 bytes is the shortest Thumb instruction.
  for (uint32_t i = 1; i < VECTOR_COUNT; ++i) {
    EXPECT_EQ(words[i] & 1u, 1u) << "vector " << i;
    EXPECT_TRUE(in_flash(words[i] & ~1u, 2)) << "vector " << i << " at " << std::hex << words[i];
  }
}

TEST_F(FirmwareImage, UsedVectorsReachTheirHandlersAndTheRestTheFaultPath) {
  const std::map<uint32_t, std::string> handlers = {
      {1, "Reset_Handler"},
      {15, "SysTick_Handler"},
      {16 + 33, "I2C2_EV_IRQHandler"},
      {16 + 34, "I2C2_ER_IRQHandler"},
      {16 + 37, "USART1_IRQHandler"},
  };
  const uint32_t fault = function("fault_entry");
  const std::vector<uint32_t> words = vectors();
  ASSERT_EQ(words.size(), VECTOR_COUNT);
  for (uint32_t i = 1; i < VECTOR_COUNT; ++i) {
    const auto used = handlers.find(i);
    if (used != handlers.end()) {
      EXPECT_EQ(words[i], function(used->second)) << "vector " << i;
      // If a handler's name were merely an alias of fault_entry, the comparison above would still
      // pass; this one would not.
      EXPECT_NE(words[i], fault) << used->second << " is still the fault path";
    } else {
      EXPECT_EQ(words[i], fault) << "vector " << i;
    }
  }
}

TEST_F(FirmwareImage, SectionsLieInFlashAndSramWithDataLoadedFromFlash) {
  for (const Elf::Section& s : elf_->sections()) {
    // Sections that are not loaded, such as debug information, have no place in the memory map.
    if ((s.flags & 0x2) == 0 || s.size == 0) continue;  // SHF_ALLOC
    EXPECT_TRUE(in_flash(s.addr, s.size) || in_sram(s.addr, s.size)) << s.name;
  }
  const auto data = elf_->section(".data");
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(in_sram(data->addr, data->size));
  // The section header gives only the address .data has at run time; this symbol gives where its
  // initial values lie in flash.
  const std::optional<uint32_t> load = elf_->symbol("_sidata");
  ASSERT_TRUE(load.has_value());
  EXPECT_TRUE(in_flash(*load, data->size));
  const auto bss = elf_->section(".bss");
  ASSERT_TRUE(bss.has_value());
  EXPECT_TRUE(in_sram(bss->addr, bss->size));
}

TEST_F(FirmwareImage, HasNoHeap) {
  for (const Elf::Section& s : elf_->sections()) {
    std::string name = s.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(name.find("heap"), std::string::npos) << "section " << s.name;
  }
  // The C library's _sbrk grows the heap from these; the image must not provide them.
  for (const char* end : {"end", "_end", "__end__", "__heap_start", "__HeapLimit", "_heap"}) {
    EXPECT_FALSE(elf_->symbol(end).has_value()) << end;
  }
}

TEST_F(FirmwareImage, AllocationAndSbrkAreTheBoardsRefusals) {
  // Without this, a map that names none of the functions would let the loop below pass with
  // nothing checked.
  EXPECT_FALSE(origin_of(".text._sbrk").empty()) << "_sbrk is not linked";
  // When one of these is linked, it must be the board's own, never the C library's.
  for (const char* name : {"_sbrk", "_malloc_r", "_realloc_r", "_free_r"}) {
    const std::string origin = origin_of(std::string(".text.") + name);
    if (!origin.empty()) {
      EXPECT_NE(origin.find("libboard_stm32f103.a(syscalls.cpp"), std::string::npos)
          << name << " comes from " << origin;
    }
  }
  EXPECT_EQ(map_->find("nano-mallocr"), std::string::npos) << "the C library's malloc is linked";
  EXPECT_EQ(map_->find("libnosys.a(sbrk"), std::string::npos) << "the stub _sbrk is linked";
}

TEST_F(FirmwareImage, PremainIsTheLastStaticConstructor) {
  const auto init_array = elf_->section(".init_array");
  ASSERT_TRUE(init_array.has_value());
  const std::vector<uint32_t> constructors = elf_->words(*init_array);
  ASSERT_FALSE(constructors.empty());
  // The array is run from first to last, so its final word is the constructor that runs last.
  const std::vector<std::string> names = elf_->symbols_at(constructors.back());
  bool premain = false;
  // A substring is enough, and needed: the symbol is the mangled C++ name.
  for (const std::string& name : names) premain |= name.find("premain") != std::string::npos;
  EXPECT_TRUE(premain) << "the last constructor is not premain";
  // A missing symbol compares unequal, so it fails here as well.
  EXPECT_EQ(elf_->symbol("__init_array_start"), init_array->addr);
  EXPECT_EQ(elf_->symbol("__init_array_end"), init_array->addr + init_array->size);
}

}  // namespace
