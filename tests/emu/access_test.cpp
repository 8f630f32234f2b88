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
#include "emu/elf_image.h"
#include "run.h"
#include "sim/options.h"
#include "sim/world.h"

namespace {

enum Kind : std::uint32_t { load = 0, byte = 1, half = 2, word = 4 };

// The poke image with its access set, run for a millisecond of device time.
struct Poke {
  Poke(std::uint32_t address, std::uint32_t value, Kind kind) : world(sim::RunOptions{}) {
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

  emu::Status run() {
    emu::BoardConfig config;
    config.world = &world;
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
Outcome read_taken() { return {emu::Status::unmodelled, "to 0x40007400 (no model"}; }
Outcome refused(std::string says) { return {emu::Status::unmodelled, std::move(says)}; }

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

}  // namespace
