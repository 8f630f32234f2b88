// Start states and the clock tree's rules: small images of the test's own read back what a
// start state leaves in the chip and what RCC makes of each write, and an image whose start-up
// assumes the reset state shows what that costs from the other states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/elf_image.h"
#include "run.h"
#include "sim/world.h"

namespace {

// Register addresses, from the chip's memory map.
constexpr std::uint32_t rcc_cr = 0x4002'1000, rcc_cfgr = 0x4002'1004, rcc_apb2rstr = 0x4002'100C,
                        rcc_apb1rstr = 0x4002'1010, rcc_apb2enr = 0x4002'1018,
                        rcc_apb1enr = 0x4002'101C, flash_acr = 0x4002'2000;
constexpr std::uint32_t gpioa_crh = 0x4001'0804, gpiob_crh = 0x4001'0C04;
constexpr std::uint32_t usart1_brr = 0x4001'3808, usart1_cr1 = 0x4001'380C;
constexpr std::uint32_t i2c2_cr1 = 0x4000'5800, i2c2_cr2 = 0x4000'5804, i2c2_ccr = 0x4000'581C,
                        i2c2_trise = 0x4000'5820;
constexpr std::uint32_t syst_csr = 0xE000'E010, syst_rvr = 0xE000'E014, nvic_iser1 = 0xE000'E104;

// One entry of the script image (regscript.S).
struct Op {
  std::uint32_t kind, address, a, b;
};
Op store(std::uint32_t address, std::uint32_t value) { return {1, address, value, 0}; }
Op load(std::uint32_t address) { return {2, address, 0, 0}; }
Op wait(std::uint32_t address, std::uint32_t mask, std::uint32_t value) {
  return {3, address, mask, value};
}
Op modify(std::uint32_t address, std::uint32_t clear, std::uint32_t set) {
  return {4, address, clear, set};
}

// One of the test images, with the words at a symbol of it replaced before the board starts.
struct Patched {
  explicit Patched(const std::string& name) {
    std::string error;
    std::optional<emu::Image> loaded = emu::load_elf(emu_test::image_path(name), error);
    EXPECT_TRUE(loaded.has_value()) << error;
    if (loaded) image = *loaded;
  }
  std::uint32_t address_of(const std::string& name) const {
    for (const emu::Symbol& s : image.symbols) {
      if (s.name == name) return s.value;
    }
    ADD_FAILURE() << "the image has no symbol " << name;
    return 0;
  }
  void put(const std::string& name, const std::vector<std::uint32_t>& words) {
    const std::uint32_t at = address_of(name);
    const std::size_t size = words.size() * sizeof(std::uint32_t);
    for (emu::Segment& s : image.segments) {
      if (at >= s.address && at - s.address + size <= s.bytes.size()) {
        std::memcpy(s.bytes.data() + (at - s.address), words.data(), size);
        return;
      }
    }
    ADD_FAILURE() << "no room for " << words.size() << " words at " << name;
  }
  emu::Image image;
};

// A board run for a few milliseconds from a start state, and what it said and left.
struct Ran {
  emu::Status status = emu::Status::running;
  std::string report;
  std::vector<std::string> warnings;
  std::string console;
  std::vector<std::uint32_t> words;  // read at the end from the address run() is given
  std::uint32_t primask = 0;
  std::size_t ticks = 0;  // SysTick exceptions taken
};

Ran run(const emu::Image& image, const emu::StartState& left, std::uint32_t read_at,
        std::size_t words, double ms = 2) {
  Ran r;
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  config.left = left;
  config.warning = [&r](std::string_view line) { r.warnings.emplace_back(line); };
  config.usart1 = [&r](std::uint8_t byte) { r.console.push_back(static_cast<char>(byte)); };
  config.on_exception = [&r](const emu::ExceptionEvent& e) {
    if (e.number == 15 && e.kind == emu::ExceptionEvent::Kind::entry) ++r.ticks;
  };
  emu::Board board(image, config);
  r.status = board.run_until(static_cast<sim::Nanos>(ms * sim::ns_per_ms));
  r.report = board.report();
  r.words.resize(words);
  board.debug().read(read_at, reinterpret_cast<std::uint8_t*>(r.words.data()),
                     words * sizeof(std::uint32_t));
  r.primask = board.debug().reg(emu::DebugAccess::primask);
  return r;
}

// The script run to its end: the loaded words, and what the board said on the way.
Ran run_script(const std::vector<Op>& ops, const emu::StartState& left) {
  Patched p("regscript");
  std::vector<std::uint32_t> words;
  std::size_t loads = 0;
  for (const Op& op : ops) {
    words.insert(words.end(), {op.kind, op.address, op.a, op.b});
    loads += op.kind == 2 ? 1 : 0;
  }
  words.insert(words.end(), {0, 0, 0, 0});
  p.put("script", words);
  Ran r = run(p.image, left, p.address_of("results_address"), 1 + loads);
  EXPECT_EQ(r.status, emu::Status::running) << r.report;
  EXPECT_EQ(r.words.at(0), ops.size()) << "entries done: a wait never ended";
  r.words.erase(r.words.begin());
  return r;
}

// The start states as --left names them; "" for none, the chip as it comes out of reset.
emu::StartState state(const char* text) {
  emu::StartState s;
  std::string error;
  if (*text != 0) {
    EXPECT_TRUE(emu::parse_start_state(text, s, error)) << error;
  }
  return s;
}

// ---- what each start state leaves ----------------------------------------------------------

struct Left {
  const char* name;
  const char* states;  // as --left takes them; "" for none
  std::vector<std::uint32_t> registers;
  std::vector<std::uint32_t> values;  // as RM0008 lays the registers out
  std::uint32_t primask;
};

void PrintTo(const Left& c, std::ostream* os) { *os << c.name; }

class LeftState : public testing::TestWithParam<Left> {};

TEST_P(LeftState, LeavesTheRegistersAsTheCodeBeforeWould) {
  const Left& c = GetParam();
  std::vector<Op> ops;
  for (const std::uint32_t r : c.registers) ops.push_back(load(r));
  const Ran r = run_script(ops, state(c.states));
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  ASSERT_EQ(r.words.size(), c.values.size());
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(r.words[i], c.values[i]) << "register " << std::hex << c.registers[i];
  }
  EXPECT_EQ(r.primask, c.primask);
}

INSTANTIATE_TEST_SUITE_P(
    States, LeftState,
    testing::Values(
        // HSION, HSIRDY and HSITRIM 16; SYSCLK from the HSI; prefetch on, no wait state.
        Left{"Reset", "", {rcc_cr, rcc_cfgr, flash_acr}, {0x0000'0083, 0, 0x30}, 0},
        // HSE x9 driving SYSCLK, APB1 halved, two wait states.
        Left{"Pll72", "pll=72", {rcc_cr, rcc_cfgr, flash_acr}, {0x0303'0083, 0x001D'040A, 0x32}, 0},
        // 36 MHz is HSE/2 x9: PLLXTPRE set; APB1 undivided, one wait state.
        Left{"Pll36", "pll=36", {rcc_cfgr, flash_acr}, {0x001F'000A, 0x31}, 0},
        Left{"Pll12", "pll=12", {rcc_cfgr, flash_acr}, {0x0007'000A, 0x30}, 0},
        Left{"Primask", "primask", {rcc_cfgr}, {0}, 1},
        // PA9 alternate-function push-pull, PA10 a floating input; 8 MHz / 115200 is 69.4.
        Left{"Usart1",
             "usart1",
             {rcc_apb2enr, gpioa_crh, usart1_brr, usart1_cr1},
             {0x4004, 0x4444'44B4, 69, 0x200C},
             0},
        Left{"Usart1At72MHz", "usart1,pll=72", {usart1_brr}, {625}, 0},
        // PB10 and PB11 alternate-function open-drain; FREQ 8, CCR 40, TRISE 9 at 8 MHz, and
        // the event and error lines (33, 34) enabled.
        Left{"I2c2",
             "i2c2",
             {rcc_apb2enr, rcc_apb1enr, gpiob_crh, i2c2_cr2, i2c2_ccr, i2c2_trise, i2c2_cr1,
              nvic_iser1},
             {0x8, 0x40'0000, 0x4444'FF44, 0x308, 40, 9, 1, 0x6},
             0},
        Left{"I2c2At72MHz", "pll=72,i2c2", {i2c2_cr2, i2c2_ccr, i2c2_trise}, {0x324, 180, 37}, 0},
        Left{"SysTick", "systick", {syst_rvr, syst_csr}, {7999, 0x7}, 0},
        Left{"All",
             "pll=72,primask,usart1,i2c2,systick",
             {rcc_cfgr, usart1_brr, i2c2_cr2, syst_rvr},
             {0x001D'040A, 625, 0x324, 71999},
             1}),
    [](const testing::TestParamInfo<Left>& info) { return std::string(info.param.name); });

// ---- RCC as RM0008 has it --------------------------------------------------------------------

struct Rule {
  const char* name;
  const char* states;
  std::vector<Op> ops;
  std::vector<std::uint32_t> loaded;
  const char* finding;  // nullptr: none
};

void PrintTo(const Rule& c, std::ostream* os) { *os << c.name; }

class RccRule : public testing::TestWithParam<Rule> {};

TEST_P(RccRule, HoldsOnTheScript) {
  const Rule& c = GetParam();
  const Ran r = run_script(c.ops, state(c.states));
  EXPECT_EQ(r.words, c.loaded);
  if (c.finding == nullptr) {
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  } else {
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find(c.finding), std::string::npos) << r.warnings[0];
  }
}

constexpr std::uint32_t hsion = 1u << 0, hseon = 1u << 16, pllon = 1u << 24, pllrdy = 1u << 25;

INSTANTIATE_TEST_SUITE_P(
    Rules, RccRule,
    testing::Values(
        // PLLSRC, PLLXTPRE and PLLMUL are written only with the PLL off: x9 asked of a PLL
        // running at x6 leaves x6; the rest of the write (SW) takes.
        Rule{"PllFieldsKeepTheirValueWhileThePllRuns",
             "pll=48",
             {store(rcc_cfgr, 0x001D'0402), load(rcc_cfgr)},
             {0x0011'040A},
             "PLLSRC, PLLXTPRE or PLLMUL written while the PLL runs"},
        // PLLON cannot be cleared while the PLL is the system clock, nor HSEON while the HSE
        // drives it through the PLL, nor HSION while the HSI is the system clock.
        Rule{"ThePllKeepsRunningWhileItIsTheSystemClock",
             "pll=72",
             {modify(rcc_cr, pllon, 0), load(rcc_cr)},
             {0x0303'0083},
             "PLLON cleared while the PLL is (or is to become) the system clock"},
        Rule{"TheHseKeepsRunningWhileItDrivesTheSystemClock",
             "pll=72",
             {modify(rcc_cr, hseon, 0), load(rcc_cr)},
             {0x0303'0083},
             "HSEON cleared while the HSE is the system clock"},
        Rule{"TheHsiKeepsRunningWhileItIsTheSystemClock",
             "",
             {modify(rcc_cr, hsion, 0), load(rcc_cr)},
             {0x0000'0083},
             "HSION cleared while the HSI is (or is to become) the system clock"},
        // The sound order: SYSCLK to the HSI as SWS shows it, the PLL off until PLLRDY
        // clears; then the new fields take, and the PLL locks and drives SYSCLK at x6.
        Rule{"ThePllTakesNewFieldsOnceStopped",
             "pll=72",
             {modify(rcc_cfgr, 3, 0), wait(rcc_cfgr, 0xC, 0), modify(rcc_cr, pllon, 0),
              wait(rcc_cr, pllrdy, 0), load(rcc_cr), store(rcc_cfgr, 0x0011'0400),
              modify(rcc_cr, 0, pllon), wait(rcc_cr, pllrdy, pllrdy), modify(rcc_cfgr, 3, 2),
              wait(rcc_cfgr, 0xC, 0x8), load(rcc_cfgr)},
             {0x0003'0083, 0x0011'040A},
             nullptr},
        // A switch to a source that is not ready waits for it: SWS shows the HSI until the
        // PLL (HSI/2 x2 at reset) has locked.
        Rule{"ASwitchWaitsForItsSource",
             "",
             {store(rcc_cfgr, 2), load(rcc_cfgr), modify(rcc_cr, 0, pllon),
              wait(rcc_cfgr, 0xC, 0x8), load(rcc_cfgr)},
             {0x2, 0xA},
             nullptr},
        // A peripheral reset through APB2RSTR or APB1RSTR gives every register its reset
        // value: BRR and CR1 0, CRH all floating inputs, CR2 and CCR 0, TRISE 2.
        Rule{"PeripheralResetsRestoreTheResetValues",
             "",
             {store(rcc_apb2enr, 0x4004), store(rcc_apb1enr, 0x40'0000), store(usart1_brr, 69),
              store(usart1_cr1, 0x200C), store(gpioa_crh, 0x4444'44B4), store(i2c2_cr2, 8),
              store(i2c2_ccr, 40), store(i2c2_trise, 9), store(rcc_apb2rstr, 0x4004),
              store(rcc_apb2rstr, 0), store(rcc_apb1rstr, 0x40'0000), store(rcc_apb1rstr, 0),
              load(usart1_brr), load(usart1_cr1), load(gpioa_crh), load(i2c2_cr2), load(i2c2_ccr),
              load(i2c2_trise)},
             {0, 0, 0x4444'4444, 0, 0, 2},
             nullptr},
        // Held in reset, a peripheral keeps nothing written to it.
        Rule{"WritesWhileHeldInResetAreLost",
             "",
             {store(rcc_apb2enr, 0x4004), store(rcc_apb2rstr, 0x4000), store(usart1_brr, 69),
              store(rcc_apb2rstr, 0), load(usart1_brr)},
             {0},
             nullptr}),
    [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// PLLRDY clears a few cycles after PLLON: fields written at once still meet a running PLL and
// are ignored, as a start-up that does not wait for PLLRDY would find on silicon.
TEST(RccRule, NewPllFieldsTakeOnlyOncePllrdyHasCleared) {
  struct Case {
    std::uint32_t wait_ready;
    std::uint32_t pll_fields;  // PLLSRC, PLLXTPRE, PLLMUL at the end
    std::size_t findings;
  };
  for (const Case c : {Case{0, 0x001D'0000, 1}, Case{1, 0x0011'0000, 0}}) {
    Patched p("pllstop");
    p.put("wait_ready", {c.wait_ready});
    const Ran r = run(p.image, state("pll=72"), rcc_cfgr, 1);
    ASSERT_EQ(r.status, emu::Status::running) << r.report;
    EXPECT_EQ(r.words[0] & 0x003F'0000, c.pll_fields) << "waiting " << c.wait_ready;
    EXPECT_EQ(r.warnings.size(), c.findings) << "waiting " << c.wait_ready;
  }
}

// ---- a start-up that assumes the reset state -----------------------------------------------

struct OldStart {
  const char* name;
  const char* states;
  bool ticks;                         // SysTick interrupts taken
  std::vector<const char*> findings;  // in order
};

void PrintTo(const OldStart& c, std::ostream* os) { *os << c.name; }

class StartUpThatAssumesTheResetState : public testing::TestWithParam<OldStart> {};

TEST_P(StartUpThatAssumesTheResetState, IsCaughtFromAnyOtherState) {
  const OldStart& c = GetParam();
  Patched p("oldstart");
  const Ran r = run(p.image, state(c.states), 0, 0, 6);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  EXPECT_EQ(r.console, "U");
  if (c.ticks) {
    EXPECT_GE(r.ticks, 3u);  // a millisecond each at 72 MHz, 1.5 at 48
  } else {
    EXPECT_EQ(r.ticks, 0u);
  }
  ASSERT_EQ(r.warnings.size(), c.findings.size());
  for (std::size_t i = 0; i < c.findings.size(); ++i) {
    EXPECT_NE(r.warnings[i].find(c.findings[i]), std::string::npos) << r.warnings[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, StartUpThatAssumesTheResetState,
    testing::Values(OldStart{"FromReset", "", true, {}},
                    // The PLL stays at 48 MHz while the image reckons with 72: its console
                    // runs two thirds of the rate.
                    OldStart{"PllLeftAt48MHz",
                             "pll=48",
                             true,
                             {"PLLSRC, PLLXTPRE or PLLMUL written while the PLL runs",
                              "USART1 runs at 76800 baud"}},
                    // Nothing unmasks interrupts: no tick is ever taken.
                    OldStart{"PrimaskLeftSet", "primask", false, {}}),
    [](const testing::TestParamInfo<OldStart>& info) { return std::string(info.param.name); });

// ---- the command line ------------------------------------------------------------------------

TEST(StartStateOption, NamesWhatIsWrongAndWhatIsAccepted) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::string accepted =
      "accepted: pll=MHZ (8 to 64 in steps of 4, or 72), primask, usart1, i2c2, systick, or a "
      "comma-separated list of them";
  const std::vector<Case> cases{
      {{"--left", "pll"}, "--left: 'pll' is not a start state; "},
      {{"--left", "usart2"}, "--left: 'usart2' is not a start state; "},
      {{"--left", "primask,"}, "--left: '' is not a start state; "},
      {{"--left", "pll=68"}, "--left: 'pll=68' is not a rate the PLL gives from the 8 MHz "},
      {{"--left", "pll=80"}, "--left: 'pll=80' is not a rate the PLL gives from the 8 MHz "},
      {{"--left", "pll=0x48"}, "--left: 'pll=0x48' is not a rate the PLL gives from the 8 MHz "},
      {{"--left", "pll=48", "--left", "pll=72"},
       "--left: 'pll=72' after pll=48: the PLL runs at one rate; "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(BARO_FIRMWARE_ELF);
    const emu_test::Run r = emu_test::run(BARO_EMU, args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("baro-emu: ") + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(accepted), std::string::npos) << r.err;
  }
  const emu_test::Run sim = emu_test::run(BARO_SIM, {"--left", "primask"});
  EXPECT_EQ(sim.status, 2);
  EXPECT_NE(sim.err.find("--left: not an option of baro-sim"), std::string::npos) << sim.err;
  const emu_test::Run help = emu_test::run(BARO_EMU, {"--help"});
  for (const char* word : {"--left STATE", "pll=MHZ", "primask", "usart1", "i2c2", "systick"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
