// The emulated chip's register tables against the firmware's register headers: two readings
// of the reference manual, written apart, that must agree on every register the firmware
// names (its offset and name) and on the bits it writes. Only the headers' layouts and
// constants are used; nothing here reaches their fixed addresses.
#include "emu/registers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "regs/dwt.h"
#include "regs/flash.h"
#include "regs/gpio.h"
#include "regs/i2c.h"
#include "regs/nvic.h"
#include "regs/rcc.h"
#include "regs/scb.h"
#include "regs/systick.h"
#include "regs/usart.h"

namespace {

// A register as a header lays it out: its name there, its offset in the device's block, the
// words it spans (an array), and the name the device's table gives it.
struct Field {
  std::string header_name;
  std::uint32_t offset;
  std::uint32_t words;
  std::string table_name;
};

// The SCS holds three blocks the headers lay out apart, at the architecture's offsets.
constexpr std::uint32_t systick_in_scs = 0x010, nvic_in_scs = 0x100, scb_in_scs = 0xD00;

#define FIELD(block, member, at, prefix)                                                   \
  Field {                                                                                  \
#member, static_cast < std::uint32_t>((at) + offsetof(reg::block, member)),            \
        static_cast < std::uint32_t>((sizeof(reg::block::member) + 3) / 4), prefix #member \
  }
#define ALIAS(block, member, at, name)                                           \
  Field {                                                                        \
#member, static_cast < std::uint32_t>((at) + offsetof(reg::block, member)),  \
        static_cast < std::uint32_t>((sizeof(reg::block::member) + 3) / 4), name \
  }

struct Layout {
  std::vector<std::string> devices;
  std::vector<Field> fields;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all{
      {{"USART1", "USART2"},
       {FIELD(Usart, SR, 0, ""), FIELD(Usart, DR, 0, ""), FIELD(Usart, BRR, 0, ""),
        FIELD(Usart, CR1, 0, ""), FIELD(Usart, CR2, 0, ""), FIELD(Usart, CR3, 0, "")}},
      {{"RCC"},
       {FIELD(Rcc, CR, 0, ""), FIELD(Rcc, CFGR, 0, ""), FIELD(Rcc, CIR, 0, ""),
        FIELD(Rcc, APB2RSTR, 0, ""), FIELD(Rcc, APB1RSTR, 0, ""), FIELD(Rcc, AHBENR, 0, ""),
        FIELD(Rcc, APB2ENR, 0, ""), FIELD(Rcc, APB1ENR, 0, "")}},
      {{"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE"},
       {FIELD(Gpio, CRL, 0, ""), FIELD(Gpio, CRH, 0, ""), FIELD(Gpio, IDR, 0, ""),
        FIELD(Gpio, ODR, 0, ""), FIELD(Gpio, BSRR, 0, ""), FIELD(Gpio, BRR, 0, "")}},
      {{"I2C2"},
       {FIELD(I2c, CR1, 0, ""), FIELD(I2c, CR2, 0, ""), FIELD(I2c, OAR1, 0, ""),
        FIELD(I2c, OAR2, 0, ""), FIELD(I2c, DR, 0, ""), FIELD(I2c, SR1, 0, ""),
        FIELD(I2c, SR2, 0, ""), FIELD(I2c, CCR, 0, ""), FIELD(I2c, TRISE, 0, "")}},
      {{"FLASH"}, {FIELD(Flash, ACR, 0, "")}},
      {{"DWT"}, {FIELD(Dwt, CTRL, 0, "DWT_"), FIELD(Dwt, CYCCNT, 0, "DWT_")}},
      {{"SCS"},
       {// The system timer's registers as the core's manual names them.
        ALIAS(SysTick, CTRL, systick_in_scs, "SYST_CSR"),
        ALIAS(SysTick, LOAD, systick_in_scs, "SYST_RVR"),
        ALIAS(SysTick, VAL, systick_in_scs, "SYST_CVR"),
        ALIAS(SysTick, CALIB, systick_in_scs, "SYST_CALIB"),
        FIELD(Nvic, ISER, nvic_in_scs, "NVIC_"),
        FIELD(Nvic, ICER, nvic_in_scs, "NVIC_"),
        FIELD(Nvic, ISPR, nvic_in_scs, "NVIC_"),
        FIELD(Nvic, ICPR, nvic_in_scs, "NVIC_"),
        FIELD(Nvic, IABR, nvic_in_scs, "NVIC_"),
        FIELD(Nvic, IPR, nvic_in_scs, "NVIC_"),
        FIELD(Scb, CPUID, scb_in_scs, ""),
        FIELD(Scb, ICSR, scb_in_scs, ""),
        FIELD(Scb, VTOR, scb_in_scs, ""),
        FIELD(Scb, AIRCR, scb_in_scs, ""),
        FIELD(Scb, SCR, scb_in_scs, ""),
        FIELD(Scb, CCR, scb_in_scs, ""),
        FIELD(Scb, SHPR1, scb_in_scs, ""),
        FIELD(Scb, SHPR2, scb_in_scs, ""),
        FIELD(Scb, SHPR3, scb_in_scs, ""),
        FIELD(Scb, SHCSR, scb_in_scs, ""),
        FIELD(Scb, CFSR, scb_in_scs, ""),
        FIELD(Scb, HFSR, scb_in_scs, "")}},
  };
  return all;
}

#undef FIELD
#undef ALIAS

// The table's register at an offset, or null.
const emu::Register* at(std::span<const emu::Register> table, std::uint32_t offset) {
  for (const emu::Register& r : table) {
    if (r.covers(offset)) return &r;
  }
  return nullptr;
}

TEST(RegisterTables, EveryRegisterTheFirmwareNamesIsInItsDeviceTableAtTheSameOffset) {
  for (const Layout& layout : layouts()) {
    for (const std::string& device : layout.devices) {
      const auto table = emu::register_table(device);
      ASSERT_FALSE(table.empty()) << device;
      for (const Field& f : layout.fields) {
        SCOPED_TRACE(device + " " + f.header_name);
        const emu::Register* r = at(table, f.offset);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->offset, f.offset);
        EXPECT_EQ(std::string(r->name), f.table_name);
        // An array as long as the header's, at least (the table may name the bank's spare
        // words too).
        EXPECT_GE(r->words, f.words);
      }
    }
  }
}

TEST(RegisterTables, AreInOffsetOrderWithOneNameEachAndKnowNoOtherDevice) {
  for (const std::string device : {"SCS", "DWT", "RCC", "FLASH", "AFIO", "GPIOA", "GPIOB", "GPIOE",
                                   "USART1", "USART2", "I2C2", "DBGMCU"}) {
    SCOPED_TRACE(device);
    const auto table = emu::register_table(device);
    ASSERT_FALSE(table.empty());
    std::set<std::string> names;
    std::uint32_t end = 0;
    for (const emu::Register& r : table) {
      EXPECT_EQ(r.offset % 4, 0u);
      EXPECT_GE(r.offset, end);
      end = r.offset + 4 * r.words;
      if (std::string(r.name) != "reserved") EXPECT_TRUE(names.insert(r.name).second) << r.name;
    }
  }
  EXPECT_TRUE(emu::register_table("GPIOF").empty());
  EXPECT_TRUE(emu::register_table("USART3").empty());
  EXPECT_TRUE(emu::register_table("").empty());
}

// The bits the firmware writes to a register (or, where the header spells out a register's
// whole field layout, exactly its bits) against the bits the model implements.
struct Bits {
  const char* device;
  std::uint32_t offset;
  std::uint32_t bits;
  bool whole;  // the header's mask is the register's every bit
};

class BitsTheFirmwareWrites : public testing::TestWithParam<Bits> {};

TEST_P(BitsTheFirmwareWrites, AreBitsTheModelImplements) {
  const Bits& b = GetParam();
  const emu::Register* r = at(emu::register_table(b.device), b.offset);
  ASSERT_NE(r, nullptr);
  SCOPED_TRACE(std::string(b.device) + " " + r->name);
  EXPECT_EQ(b.bits & ~r->bits, 0u);
  if (b.whole) EXPECT_EQ(b.bits, r->bits);
}

TEST(RegisterTables, DemcrImplementsExactlyTheTraceEnableTheFirmwareSets) {
  // The header reaches DEMCR at its address only: the table's register of that name.
  const auto scs = emu::register_table("SCS");
  const auto demcr = std::find_if(scs.begin(), scs.end(), [](const emu::Register& r) {
    return std::string(r.name) == "DEMCR";
  });
  ASSERT_NE(demcr, scs.end());
  EXPECT_EQ(demcr->offset, 0xDFCu);  // 0xE000EDFC in the SCS at 0xE000E000
  EXPECT_EQ(demcr->bits, reg::DEMCR_TRCENA);
}

// A bit constant of a header, which names its register and field: DEVICE_REGISTER_FIELD, with
// _MASK after a field of several bits, or a value's name after the field (RCC_CFGR_SW_PLL). A
// register that is one field (I2C_CCR_MASK) is named once.
struct HeaderBits {
  const char* device;
  const char* prefix;        // the device's part of the constant's name
  const char* table_prefix;  // what the table puts before the register's name
  const char* constant;
  std::uint32_t value;
  bool is_value;  // a value of the field, not its mask
};

std::ostream& operator<<(std::ostream& os, const HeaderBits& h) { return os << h.constant; }

class HeaderBitNames : public testing::TestWithParam<HeaderBits> {};

TEST_P(HeaderBitNames, NameTheTablesFieldOfThoseBits) {
  const HeaderBits& h = GetParam();
  std::string name = std::string(h.constant).substr(std::string(h.prefix).size());
  const std::size_t cut = name.find('_');
  ASSERT_NE(cut, std::string::npos);
  std::string register_name = name.substr(0, cut);
  std::string field = name.substr(cut + 1);
  if (field.ends_with("_MASK")) field.resize(field.size() - 5);
  if (field == "MASK") field = register_name;
  if (h.is_value) field = field.substr(0, field.find('_'));
  register_name = std::string(h.table_prefix) + register_name;
  // The system timer's control register as the core's manual names it.
  if (register_name == "SYST_CTRL") register_name = "SYST_CSR";

  const auto table = emu::register_table(h.device);
  const auto r = std::find_if(table.begin(), table.end(),
                              [&](const emu::Register& x) { return x.name == register_name; });
  ASSERT_NE(r, table.end()) << register_name;
  const auto f = std::find_if(r->fields.begin(), r->fields.end(),
                              [&](const emu::Field& x) { return x.name == field; });
  ASSERT_NE(f, r->fields.end()) << register_name << " has no field " << field;
  if (h.is_value) {
    EXPECT_EQ(h.value & ~f->mask, 0u);
  } else {
    EXPECT_EQ(h.value, f->mask);
  }
}

#define MASK(device, prefix, table_prefix, constant) \
  HeaderBits { device, prefix, table_prefix, #constant, reg::constant, false }
#define VALUE(device, prefix, table_prefix, constant) \
  HeaderBits { device, prefix, table_prefix, #constant, reg::constant, true }

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderBitNames,
    testing::Values(
        MASK("USART1", "USART_", "", USART_SR_ORE), MASK("USART1", "USART_", "", USART_SR_RXNE),
        MASK("USART1", "USART_", "", USART_SR_TC), MASK("USART1", "USART_", "", USART_SR_TXE),
        MASK("USART2", "USART_", "", USART_CR1_RE), MASK("USART2", "USART_", "", USART_CR1_TE),
        MASK("USART2", "USART_", "", USART_CR1_RXNEIE), MASK("USART2", "USART_", "", USART_CR1_UE),
        MASK("RCC", "RCC_", "", RCC_CR_HSION), MASK("RCC", "RCC_", "", RCC_CR_HSIRDY),
        MASK("RCC", "RCC_", "", RCC_CR_HSEON), MASK("RCC", "RCC_", "", RCC_CR_HSERDY),
        MASK("RCC", "RCC_", "", RCC_CR_PLLON), MASK("RCC", "RCC_", "", RCC_CR_PLLRDY),
        MASK("RCC", "RCC_", "", RCC_CFGR_SW_MASK), VALUE("RCC", "RCC_", "", RCC_CFGR_SW_HSI),
        VALUE("RCC", "RCC_", "", RCC_CFGR_SW_PLL), MASK("RCC", "RCC_", "", RCC_CFGR_SWS_MASK),
        VALUE("RCC", "RCC_", "", RCC_CFGR_SWS_HSI), VALUE("RCC", "RCC_", "", RCC_CFGR_SWS_PLL),
        VALUE("RCC", "RCC_", "", RCC_CFGR_HPRE_DIV1), MASK("RCC", "RCC_", "", RCC_CFGR_PPRE1_MASK),
        VALUE("RCC", "RCC_", "", RCC_CFGR_PPRE1_DIV2),
        VALUE("RCC", "RCC_", "", RCC_CFGR_PPRE2_DIV1),
        VALUE("RCC", "RCC_", "", RCC_CFGR_PLLSRC_HSE), VALUE("RCC", "RCC_", "", RCC_CFGR_PLLMUL_9),
        MASK("I2C2", "I2C_", "", I2C_CR1_PE), MASK("I2C2", "I2C_", "", I2C_CR1_START),
        MASK("I2C2", "I2C_", "", I2C_CR1_STOP), MASK("I2C2", "I2C_", "", I2C_CR1_ACK),
        MASK("I2C2", "I2C_", "", I2C_CR1_POS), MASK("I2C2", "I2C_", "", I2C_CR1_SWRST),
        MASK("I2C2", "I2C_", "", I2C_CR2_FREQ_MASK), MASK("I2C2", "I2C_", "", I2C_CR2_ITERREN),
        MASK("I2C2", "I2C_", "", I2C_CR2_ITEVTEN), MASK("I2C2", "I2C_", "", I2C_CR2_ITBUFEN),
        MASK("I2C2", "I2C_", "", I2C_SR1_SB), MASK("I2C2", "I2C_", "", I2C_SR1_ADDR),
        MASK("I2C2", "I2C_", "", I2C_SR1_BTF), MASK("I2C2", "I2C_", "", I2C_SR1_STOPF),
        MASK("I2C2", "I2C_", "", I2C_SR1_RXNE), MASK("I2C2", "I2C_", "", I2C_SR1_TXE),
        MASK("I2C2", "I2C_", "", I2C_SR1_BERR), MASK("I2C2", "I2C_", "", I2C_SR1_ARLO),
        MASK("I2C2", "I2C_", "", I2C_SR1_AF), MASK("I2C2", "I2C_", "", I2C_SR1_OVR),
        MASK("I2C2", "I2C_", "", I2C_SR2_MSL), MASK("I2C2", "I2C_", "", I2C_SR2_BUSY),
        MASK("I2C2", "I2C_", "", I2C_SR2_TRA), MASK("I2C2", "I2C_", "", I2C_CCR_MASK),
        VALUE("FLASH", "FLASH_", "", FLASH_ACR_LATENCY_2),
        MASK("FLASH", "FLASH_", "", FLASH_ACR_PRFTBE),
        MASK("DWT", "DWT_", "DWT_", DWT_CTRL_CYCCNTENA), MASK("SCS", "", "", DEMCR_TRCENA),
        MASK("SCS", "SYSTICK_", "SYST_", SYSTICK_CTRL_ENABLE),
        MASK("SCS", "SYSTICK_", "SYST_", SYSTICK_CTRL_TICKINT),
        MASK("SCS", "SYSTICK_", "SYST_", SYSTICK_CTRL_CLKSOURCE),
        MASK("SCS", "", "", ICSR_PENDSTCLR), MASK("SCS", "", "", ICSR_PENDSVCLR),
        VALUE("SCS", "", "", AIRCR_VECTKEY)));

#undef MASK
#undef VALUE

using namespace reg;

constexpr std::uint32_t scb(std::size_t offset) {
  return scb_in_scs + static_cast<std::uint32_t>(offset);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BitsTheFirmwareWrites,
    testing::Values(
        Bits{"USART1", offsetof(Usart, CR1),
             USART_CR1_RE | USART_CR1_TE | USART_CR1_RXNEIE | USART_CR1_UE, false},
        Bits{"USART2", offsetof(Usart, CR1), USART_CR1_TE | USART_CR1_UE, false},
        Bits{"USART1", offsetof(Usart, BRR), usart_brr(72'000'000, 115'200), false},
        Bits{"USART2", offsetof(Usart, BRR), usart_brr(36'000'000, 9'600), false},
        Bits{"RCC", offsetof(Rcc, CR), RCC_CR_HSION | RCC_CR_HSEON | RCC_CR_PLLON, false},
        Bits{"RCC", offsetof(Rcc, CFGR),
             RCC_CFGR_SW_MASK | RCC_CFGR_PPRE1_MASK | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL_9,
             false},
        Bits{"RCC", offsetof(Rcc, APB2ENR),
             RCC_APB2_AFIO | RCC_APB2_IOPA | RCC_APB2_IOPB | RCC_APB2_IOPC | RCC_APB2_USART1,
             false},
        Bits{"RCC", offsetof(Rcc, APB1ENR), RCC_APB1_USART2 | RCC_APB1_I2C2, false},
        Bits{"RCC", offsetof(Rcc, APB1RSTR), RCC_APB1_I2C2, false},
        Bits{"I2C2", offsetof(I2c, CR1),
             I2C_CR1_PE | I2C_CR1_START | I2C_CR1_STOP | I2C_CR1_ACK | I2C_CR1_POS | I2C_CR1_SWRST,
             false},
        Bits{"I2C2", offsetof(I2c, CR2),
             I2C_CR2_FREQ_MASK | I2C_CR2_ITERREN | I2C_CR2_ITEVTEN | I2C_CR2_ITBUFEN, false},
        Bits{"I2C2", offsetof(I2c, CCR), I2C_CCR_MASK, true},
        Bits{"FLASH", offsetof(Flash, ACR), FLASH_ACR_LATENCY_2 | FLASH_ACR_PRFTBE, false},
        Bits{"DWT", offsetof(Dwt, CTRL), DWT_CTRL_CYCCNTENA, false},
        Bits{"SCS", systick_in_scs + offsetof(SysTick, CTRL),
             SYSTICK_CTRL_ENABLE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_CLKSOURCE, true},
        Bits{"SCS", scb(offsetof(Scb, ICSR)), ICSR_PENDSTCLR | ICSR_PENDSVCLR, false},
        Bits{"SCS", scb(offsetof(Scb, AIRCR)), AIRCR_VECTKEY, false},
        Bits{"SCS", scb(offsetof(Scb, SHPR1)), SHPR1_FIELDS, true},
        Bits{"SCS", scb(offsetof(Scb, SHPR2)), SHPR2_FIELDS, true},
        Bits{"SCS", scb(offsetof(Scb, SHPR3)), SHPR3_FIELDS, true}));

}  // namespace
