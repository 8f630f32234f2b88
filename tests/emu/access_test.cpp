// Single accesses by a small image of the test's own (poke.S), patched in memory before the
// board starts: what the models take, what they report, and what memory holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/elf_image.h"
#include "run.h"
#include "sim/world.h"

namespace {

enum Kind : std::uint32_t { load = 0, byte = 1, half = 2, word = 4 };

// The poke image with its access set, run for a millisecond of device time.
struct Poke {
  Poke(std::uint32_t address, std::uint32_t value, Kind kind) {
    std::string error;
    std::optional<emu::Image> loaded = emu::load_elf(emu_test::image_path("poke"), error);
    if (!loaded) {
      ADD_FAILURE() << error;
      return;
    }
    image = *loaded;
    patch(address, value, kind);
  }

  void patch(std::uint32_t address, std::uint32_t value, Kind kind) {
    std::uint32_t at = 0;
    for (const emu::Symbol& s : image.symbols) {
      if (s.name == "access") at = s.value;
    }
    for (emu::Segment& s : image.segments) {
      if (at >= s.address && at + 12 <= s.address + s.bytes.size()) {
        const std::uint32_t words[3] = {address, value, kind};
        std::memcpy(s.bytes.data() + (at - s.address), words, sizeof words);
        return;
      }
    }
    ADD_FAILURE() << "no patchable access words in the poke image";
  }

  emu::Status run(emu::Boot boot = emu::Boot::flash) {
    emu::BoardConfig config;
    config.world = &world;
    config.boot = boot;
    board.emplace(image, config);
    return board->run_until(sim::ns_per_ms);
  }

  emu::Image image;
  sim::World world;
  std::optional<emu::Board> board;
};

constexpr std::uint32_t scs = 0xE000'E000;

// What one poke must end in: running on (nothing to report), or stopped with status 4 and a
// report that holds the given text.
struct Outcome {
  emu::Status status;
  std::string says;
};

Outcome taken() { return {emu::Status::running, ""}; }
// A load that was taken reaches the echo store, which no model covers.
Outcome read_taken() { return {emu::Status::finding, "to 0x40007400 (no model"}; }
Outcome refused(std::string says) { return {emu::Status::finding, std::move(says)}; }

void expect(Poke& p, const Outcome& o) {
  EXPECT_EQ(p.run(), o.status) << p.board->report();
  if (o.says.empty()) {
    EXPECT_EQ(p.board->report(), "");
  } else {
    EXPECT_NE(p.board->report().find(o.says), std::string::npos) << p.board->report();
  }
}

std::string lines(std::uint32_t first, std::uint32_t last) {
  return "lines " + std::to_string(first) + " to " + std::to_string(last) + " do not exist";
}

struct Bank {
  const char* name;
  std::uint32_t offset;
};

void PrintTo(const Bank& b, std::ostream* os) { *os << b.name; }

class NvicBank : public testing::TestWithParam<Bank> {};

// Each bank has one bit a line in words 0 to 31; the chip has lines 0 to 59, so bits 28 to 31
// of word 1 and words 2 to 31 name lines it does not have. A store there used to write past
// the board's exception table.
TEST_P(NvicBank, EveryWordBeyondTheLinesIsRefusedAndTheRestTaken) {
  const Bank bank = GetParam();
  const bool read_only = bank.offset == 0x300;
  for (std::uint32_t w = 0; w < 32; ++w) {
    SCOPED_TRACE(std::string(bank.name) + " word " + std::to_string(w));
    const std::uint32_t address = scs + bank.offset + 4 * w;
    const std::uint32_t first = 32 * w;
    {
      Poke p(address, 0, load);
      expect(p, w < 2 ? read_taken() : refused(lines(first, first + 31)));
    }
    if (w == 1) {
      Poke in_range(address, 0x0FFF'FFFF, word);
      expect(in_range, read_only ? refused("IABR is read-only") : taken());
      Poke beyond(address, 0x1000'0001, word);
      expect(beyond, read_only ? refused("IABR is read-only") : refused("line 60 does not exist"));
      Poke top(address, 0xF000'0000, word);
      expect(top, read_only ? refused("IABR is read-only") : refused(lines(60, 63)));
      continue;
    }
    Poke p(address, w == 0 ? 0xFFFF'FFFF : 1, word);
    if (read_only) {
      expect(p, refused(w == 0 ? "IABR is read-only" : lines(first, first + 31).c_str()));
    } else {
      expect(p, w == 0 ? taken() : refused(lines(first, first + 31)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Banks, NvicBank,
                         testing::Values(Bank{"ISER", 0x100}, Bank{"ICER", 0x180},
                                         Bank{"ISPR", 0x200}, Bank{"ICPR", 0x280},
                                         Bank{"IABR", 0x300}),
                         [](const testing::TestParamInfo<Bank>& info) {
                           return std::string(info.param.name);
                         });

TEST(NvicPriority, EveryByteBeyondTheLinesIsRefusedAndTheRestTaken) {
  for (std::uint32_t n = 0; n < 256; ++n) {
    SCOPED_TRACE("IPR byte " + std::to_string(n));
    Poke p(scs + 0x400 + n, 0xF0, byte);
    const std::uint32_t first = n & ~3u;
    if (n < 60) {
      expect(p, taken());
    } else if (n < 240) {
      expect(p, refused("priority bytes of " + lines(first, first + 3)));
    } else {
      expect(p, refused("no such register"));
    }
  }
  Poke last(scs + 0x438, 0xF0F0'F0F0, word);
  expect(last, taken());
  Poke beyond(scs + 0x43C, 0xF0F0'F0F0, word);
  expect(beyond, refused(lines(60, 63)));
  Poke read(scs + 0x43C, 0, load);
  expect(read, refused(lines(60, 63)));
}

TEST(NvicSoftwareTrigger, LinesBeyondTheChipAreRefused) {
  const std::vector<std::pair<std::uint32_t, Outcome>> cases{
      {0, taken()},
      {59, taken()},
      {60, refused("line 60 does not exist")},
      {239, refused("line 239 does not exist")},
      {0x1FF, refused("line 511 does not exist")},
      {0x200, refused("bits 0x00000200 are not modelled")},
      {0xFFFF'FFFF, refused("bits 0xFFFFFE00 are not modelled")},
  };
  for (const auto& [value, outcome] : cases) {
    SCOPED_TRACE("STIR " + std::to_string(value));
    Poke p(scs + 0xF00, value, word);
    expect(p, outcome);
  }
}

// VTOR takes a table aligned to 512 bytes: 76 vectors rounded up to a power of two.
TEST(VectorTableOffset, TakesOnlyATableAlignedToItsSize) {
  const std::vector<std::pair<std::uint32_t, Outcome>> cases{
      {0x0800'0000, taken()},
      {0x0800'0200, taken()},
      {0x2000'0400, taken()},
      {0x0800'0080, refused("VTOR 0x08000080 is not aligned to 512 bytes")},
      {0x0800'0100, refused("VTOR 0x08000100 is not aligned to 512 bytes")},
      {0x0800'0040, refused("bits 0x00000040 are not modelled")},
  };
  for (const auto& [value, outcome] : cases) {
    SCOPED_TRACE(value);
    Poke p(scs + 0xD08, value, word);
    expect(p, outcome);
  }
}

// ---- unaligned accesses -----------------------------------------------------------------------

// The engine would split an unaligned access into aligned pieces; a device register takes no
// such access, so each is refused as made, with its real size and address.
TEST(UnalignedAccess, ToADeviceRegisterIsRefusedAndAlignedOnesTaken) {
  struct Case {
    std::uint32_t address;
    Kind kind;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {scs + 0x011, load, refused("4-byte read of 0xE000E011 (SCS SYST_CSR)")},
      {scs + 0x012, load, refused("4-byte read of 0xE000E012 (SCS SYST_CSR)")},
      {0x4002'1002, word, refused("4-byte write of 0x00000000 to 0x40021002 (RCC CR)")},
      {scs + 0x401, half, refused("2-byte write of 0x00000000 to 0xE000E401 (SCS NVIC_IPR)")},
      {0x4001'3801, half, refused("2-byte write of 0x00000000 to 0x40013801 (USART1 SR)")},
      {scs + 0x402, half, taken()},
      {scs + 0x011, byte, refused("byte writes to this register")},
      {scs + 0xD04, load, read_taken()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Poke p(c.address, 0, c.kind);
    expect(p, c.outcome);
    if (c.outcome.says.find("-byte") != std::string::npos) {
      EXPECT_NE(p.board->report().find("unaligned access"), std::string::npos) << p.board->report();
    }
  }
}

// ---- memory as flash and SRAM hold the image ---------------------------------------------------

// The word the poke image reads at address, from the echo store in the board's report.
std::string word_at(Poke& p, std::uint32_t address, emu::Boot boot = emu::Boot::flash) {
  p.patch(address, 0, load);
  if (p.run(boot) != emu::Status::finding) return "not read: " + p.board->report();
  const std::string& r = p.board->report();
  const std::size_t at = r.find("write of 0x");
  return at == std::string::npos ? "not read: " + r : r.substr(at + 9, 10);
}

// A segment loaded in flash and run from SRAM (as .data and .bss are): its file bytes are in
// flash at the load address, flash after them stays erased, and the rest of the segment is zero
// at its run address. Flash past the image reads erased too.
TEST(ImageInMemory, FlashHoldsTheFileBytesAndTheZerosAreAtTheRunAddress) {
  emu::Segment data;
  data.address = 0x0804'0000;
  data.run_address = 0x2000'8000;
  data.bytes = {0x11, 0x22, 0x33, 0x44};
  data.mem_size = 16;
  const std::vector<std::pair<std::uint32_t, const char*>> words{
      {0x0804'0000, "0x44332211"}, {0x0804'0004, "0xFFFFFFFF"}, {0x0804'000C, "0xFFFFFFFF"},
      {0x2000'8004, "0x00000000"}, {0x2000'800C, "0x00000000"}, {0x0807'FFFC, "0xFFFFFFFF"},
  };
  for (const auto& [address, expected] : words) {
    SCOPED_TRACE(address);
    Poke p(0, 0, load);
    p.image.segments.push_back(data);
    EXPECT_EQ(word_at(p, address), expected);
  }
}

// A 32-bit little-endian ARM ELF file with one loadable segment and its bytes.
std::vector<std::uint8_t> elf_with(std::uint32_t vaddr, std::uint32_t paddr,
                                   const std::vector<std::uint8_t>& bytes, std::uint32_t memsz) {
  std::vector<std::uint8_t> f(52 + 32, 0);
  const auto put16 = [&f](std::size_t at, std::uint16_t v) { std::memcpy(&f[at], &v, 2); };
  const auto put32 = [&f](std::size_t at, std::uint32_t v) { std::memcpy(&f[at], &v, 4); };
  f[0] = 0x7F;
  f[1] = 'E';
  f[2] = 'L';
  f[3] = 'F';
  f[4] = 1;  // 32-bit
  f[5] = 1;  // little-endian
  f[6] = 1;
  put16(16, 2);   // executable
  put16(18, 40);  // ARM
  put32(20, 1);
  put32(28, 52);  // program headers
  put16(40, 52);
  put16(42, 32);
  put16(44, 1);
  put32(52, 1);  // PT_LOAD
  put32(56, 84);
  put32(60, vaddr);
  put32(64, paddr);
  put32(68, static_cast<std::uint32_t>(bytes.size()));
  put32(72, memsz);
  f.insert(f.end(), bytes.begin(), bytes.end());
  return f;
}

TEST(ImageInMemory, AZeroFilledPartMustFitWhereTheSegmentRuns) {
  struct Case {
    const char* name;
    std::uint32_t vaddr, paddr, memsz;
    const char* error;  // empty: loads
  };
  const std::vector<Case> cases{
      {"data and bss in SRAM", 0x2000'0000, 0x0800'1000, 0x100, ""},
      {"bss past the end of SRAM", 0x2000'0000, 0x0800'1000, 0x1'0004,
       "segment at 0x08001000: its 65536 zero-filled bytes at 0x20000004 lie outside flash"},
      {"bss past the end of flash", 0x0807'FFF0, 0x0807'FFF0, 0x20,
       "segment at 0x0807FFF0: its 28 zero-filled bytes at 0x0807FFF4 lie outside flash"},
      {"bytes past the end of flash", 0x2000'0000, 0x0807'FFFE, 4,
       "segment at 0x0807FFFE of 4 bytes lies outside flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::optional<emu::Image> image =
        emu::parse_elf(elf_with(c.vaddr, c.paddr, {1, 2, 3, 4}, c.memsz), "x.elf", error);
    if (*c.error == 0) {
      ASSERT_TRUE(image) << error;
      ASSERT_EQ(image->segments.size(), 1u);
      EXPECT_EQ(image->segments[0].address, c.paddr);
      EXPECT_EQ(image->segments[0].run_address, c.vaddr);
      EXPECT_EQ(image->segments[0].mem_size, c.memsz);
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(error.rfind("x.elf: " + std::string(c.error), 0), 0u) << error;
    }
  }
}

// ---- what a fault report names ----------------------------------------------------------------

emu::Image vectors_only(std::uint32_t address, std::uint32_t sp, std::uint32_t reset) {
  emu::Segment s;
  s.address = s.run_address = address;
  s.bytes.resize(8);
  std::memcpy(s.bytes.data(), &sp, 4);
  std::memcpy(s.bytes.data() + 4, &reset, 4);
  s.mem_size = 8;
  emu::Image image;
  image.segments.push_back(s);
  return image;
}

TEST(FaultReport, NamesAnErasedOrEvenResetVector) {
  struct Case {
    const char* name;
    emu::Image image;
    emu::Boot boot;
    const char* says;
    const char* cfsr;
  };
  const std::vector<Case> cases{
      {"nothing in flash", vectors_only(0x2000'0000, 0x2001'0000, 0x0800'0101), emu::Boot::flash,
       "reset vector at 0x00000004 is 0xFFFFFFFF, erased flash", "CFSR 0x00000000"},
      {"nothing in flash, by Go", vectors_only(0x2000'0000, 0x2001'0000, 0x0800'0101),
       emu::Boot::go, "reset vector at 0x08000004 is 0xFFFFFFFF, erased flash", "CFSR 0x00000000"},
      {"even reset vector", vectors_only(0x0800'0000, 0x2001'0000, 0x0800'0100), emu::Boot::flash,
       "reset vector 0x08000100 is not a Thumb address (INVSTATE)", "CFSR 0x00020000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World world;
    emu::BoardConfig config;
    config.world = &world;
    config.boot = c.boot;
    emu::Board board(c.image, config);
    EXPECT_EQ(board.run_until(sim::ns_per_ms), emu::Status::fault);
    EXPECT_NE(board.report().find(c.says), std::string::npos) << board.report();
    EXPECT_NE(board.report().find(c.cfsr), std::string::npos) << board.report();
  }
}

// ---- started by the boot loader's Go -----------------------------------------------------------

TEST(BootLoader, AddressZeroMapsSystemMemoryAndFlashStaysAtItsAddress) {
  Poke flash(0, 0, load);
  EXPECT_EQ(word_at(flash, 0), "0x20010000");  // the image's stack pointer
  Poke loader(0, 0, load);
  const std::string system_sp = word_at(loader, 0, emu::Boot::go);
  EXPECT_NE(system_sp, "0x20010000");
  EXPECT_EQ(system_sp.rfind("0x2000", 0), 0u) << system_sp;  // a stack in SRAM, not the image's
  Poke aliased(0, 0, load);
  EXPECT_EQ(word_at(aliased, 0x1FFF'F000, emu::Boot::go), system_sp);
  Poke image(0, 0, load);
  EXPECT_EQ(word_at(image, 0x0800'0000, emu::Boot::go), "0x20010000");
}

// The chip's constants as the core reads them: the flash size and the factory option bytes in
// system memory, the flash interface's option and protection registers loaded from them and
// its lock, and the ID code, which the core reads as 0 without a debugger while a debugger
// reads the device and revision.
TEST(SystemMemory, TheCoreReadsTheFlashSizeOptionBytesAndFlashRegisters) {
  const std::vector<std::pair<std::uint32_t, const char*>> words{
      {0x1FFF'F7E0, "0x00000200"}, {0x1FFF'F800, "0x00FF5AA5"}, {0x1FFF'F80C, "0x00FF00FF"},
      {0x4002'201C, "0x03FFFFFC"}, {0x4002'2020, "0xFFFFFFFF"}, {0x4002'2010, "0x00000080"},
      {0xE004'2000, "0x00000000"},
  };
  for (const auto& [address, expected] : words) {
    SCOPED_TRACE(address);
    Poke p(0, 0, load);
    EXPECT_EQ(word_at(p, address), expected);
  }
  Poke p(0, 0, load);
  p.run();  // stops at the echo of the word read at 0
  std::uint8_t id[4] = {};
  ASSERT_EQ(p.board->debug().read(0xE004'2000, id, 4), 4u);
  EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | id[3] << 24, 0x1003'0414);
}

// The nested image takes SysTick through the table at address 0, which after Go is the boot
// loader's: the run stops at the exception's entry and says why.
TEST(BootLoader, AnImageThatLeavesVtorAtZeroStopsAtItsFirstException) {
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(emu_test::image_path("nested"), error);
  ASSERT_TRUE(image) << error;
  for (const emu::Boot boot : {emu::Boot::flash, emu::Boot::go}) {
    sim::World world;
    emu::BoardConfig config;
    config.world = &world;
    config.boot = boot;
    emu::Board board(*image, config);
    const emu::Status status = board.run_until(2 * sim::ns_per_ms);
    if (boot == emu::Boot::flash) {
      EXPECT_EQ(status, emu::Status::running) << board.report();
      continue;
    }
    EXPECT_EQ(status, emu::Status::finding);
    const std::string& r = board.report();
    EXPECT_EQ(r.rfind("instruction fetch from 0x1FFFF", 0), 0u) << r;
    EXPECT_NE(r.find("exception 15 vectors through the boot loader's table at 0x0000003C (VTOR "
                     "0x00000000"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("must set VTOR"), std::string::npos) << r;
  }
}

}  // namespace
