// The chip started in its ROM boot loader, spoken to on USART1's RX line in-process: the
// answers the USART protocol note gives for each command, what flash, SRAM and the option bytes
// hold afterwards, the device time the flash work takes, and the image Go starts.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "emu/memory_map.h"
#include "sim/world.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t ACK = 0x79, NACK = 0x1F;

// The host's side, framed here from the note: a command and its complement, an address in
// big-endian order with the XOR of its bytes, a block with its length less one and the XOR of
// the length and every byte.
Bytes cmd(std::uint8_t c) { return {c, static_cast<std::uint8_t>(~c)}; }
Bytes addr(std::uint32_t a) {
  const Bytes b{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
  return {b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3])};
}
Bytes block(const Bytes& data) {
  Bytes out{static_cast<std::uint8_t>(data.size() - 1)};
  std::uint8_t x = out[0];
  for (const std::uint8_t d : data) {
    out.push_back(d);
    x ^= d;
  }
  out.push_back(x);
  return out;
}
Bytes count(std::uint8_t n) { return {n, static_cast<std::uint8_t>(~n)}; }

class Chip {
 public:
  explicit Chip(Bytes flash = {}) {
    emu::BoardConfig config;
    config.world = &world_;
    config.boot = emu::Boot::loader;
    config.usart1_rx_line = true;
    config.flash = std::move(flash);
    config.usart1_loader = [this](std::uint8_t b) { answer_.push_back(b); };
    config.usart1 = [this](std::uint8_t b) { console.push_back(static_cast<char>(b)); };
    board.emplace(emu::Image{}, config);
  }

  // Sends the bytes and runs until the loader waits for more; what it answered.
  Bytes say(const Bytes& bytes) {
    answer_.clear();
    board->usart1_input(bytes.data(), bytes.size(), 115200);
    status = board->run_until_waiting(board->now() + 20 * sim::ns_per_s);
    return answer_;
  }
  Bytes sync() { return say({0x7F}); }

  // Read Memory in one go: the bytes, or an empty vector where a stage was refused.
  Bytes read(std::uint32_t a, std::size_t n) {
    if (say(cmd(0x11)) != Bytes{ACK} || say(addr(a)) != Bytes{ACK}) return {};
    Bytes r = say(count(static_cast<std::uint8_t>(n - 1)));
    if (r.empty() || r[0] != ACK) return {};
    return Bytes(r.begin() + 1, r.end());
  }
  // Write Memory in one go: the answer to the block (ACK or NACK), or 0 for a stage before.
  std::uint8_t write(std::uint32_t a, const Bytes& data) {
    if (say(cmd(0x31)) != Bytes{ACK} || say(addr(a)) != Bytes{ACK}) return 0;
    const Bytes r = say(block(data));
    return r.size() == 1 ? r[0] : 0;
  }
  std::uint8_t erase(const Bytes& pages) {
    if (say(cmd(0x43)) != Bytes{ACK}) return 0;
    const Bytes r = say(block(pages));
    return r.size() == 1 ? r[0] : 0;
  }

  std::optional<emu::Board> board;
  emu::Status status = emu::Status::running;
  std::string console;

 private:
  sim::World world_;
  Bytes answer_;
};

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// ---- the answers ----------------------------------------------------------------------------

struct Exchange {
  const char* name;
  std::vector<Bytes> host;  // after the 0x7F, each part sent once the one before is answered
  Bytes last;               // the answer to the last part
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class Answers : public testing::TestWithParam<Exchange> {};

TEST_P(Answers, AsTheNoteGivesThem) {
  Chip chip;
  ASSERT_EQ(chip.sync(), Bytes{ACK});
  Bytes got;
  for (const Bytes& part : GetParam().host) got = chip.say(part);
  EXPECT_EQ(got, GetParam().last);
  EXPECT_EQ(chip.status, emu::Status::running) << chip.board->report();
}

INSTANTIATE_TEST_SUITE_P(
    RomLoader, Answers,
    testing::Values(
        // Version 2.2 and its eleven commands: no Extended Erase.
        Exchange{
            "Get",
            {cmd(0x00)},
            {ACK, 11, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, ACK}},
        Exchange{"GetVersion", {cmd(0x01)}, {ACK, 0x22, 0x00, 0x00, ACK}},
        Exchange{"GetId", {cmd(0x02)}, {ACK, 0x01, 0x04, 0x14, ACK}},
        Exchange{"WrongComplement", {{0x00, 0x00}}, {NACK}},
        Exchange{"ExtendedEraseIsNotOffered", {cmd(0x44)}, {NACK}},
        Exchange{"UnknownCommand", {cmd(0x7F)}, {NACK}},
        // A second 0x7F after the rate is found is the first byte of a command.
        Exchange{"SyncAgain", {{0x7F}, {0x7F}}, {NACK}},
        // The flash size (512 KiB) and the factory option bytes, read back.
        Exchange{"FlashSize", {cmd(0x11), addr(0x1FFF'F7E0), count(1)}, {ACK, 0x00, 0x02}},
        Exchange{"OptionBytes",
                 {cmd(0x11), addr(0x1FFF'F800), count(15)},
                 {ACK, 0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                  0x00, 0xFF, 0x00}},
        Exchange{"ReadErasedFlash", {cmd(0x11), addr(0x0807'FFFE), count(1)}, {ACK, 0xFF, 0xFF}},
        Exchange{"AddressChecksumWrong", {cmd(0x11), {0x08, 0, 0, 0, 0x00}}, {NACK}},
        Exchange{"ReadPeripherals", {cmd(0x11), addr(0x4001'3800)}, {NACK}},
        Exchange{"ReadAddressZero", {cmd(0x11), addr(0)}, {NACK}},
        Exchange{"ReadPastFlash", {cmd(0x11), addr(0x0808'0000)}, {NACK}},
        Exchange{"ReadRunsPastFlash", {cmd(0x11), addr(0x0807'FFF0), count(31)}, {NACK}},
        Exchange{"ReadRunsPastSram", {cmd(0x11), addr(0x2000'FFFF), count(1)}, {NACK}},
        Exchange{"CountComplementWrong", {cmd(0x11), addr(0x0800'0000), {0x03, 0x03}}, {NACK}},
        Exchange{
            "WriteChecksumWrong", {cmd(0x31), addr(0x0800'0000), {0x03, 1, 2, 3, 4, 0x00}}, {NACK}},
        Exchange{"WritePeripherals", {cmd(0x31), addr(0x4002'2000)}, {NACK}},
        Exchange{"WriteSystemMemory", {cmd(0x31), addr(0x1FFF'F000)}, {NACK}},
        Exchange{"WriteRunsPastFlash", {cmd(0x31), addr(0x0807'FFFC), block(filled(8, 0))}, {NACK}},
        Exchange{"WriteRunsPastSram", {cmd(0x31), addr(0x2000'FFF8), block(filled(16, 0))}, {NACK}},
        Exchange{
            "WriteOddFlashAddress", {cmd(0x31), addr(0x0800'0001), block(filled(4, 0))}, {NACK}},
        Exchange{"GoToPeripherals", {cmd(0x21), addr(0x4000'0000)}, {NACK}},
        Exchange{"GoToSystemMemory", {cmd(0x21), addr(0x1FFF'F000)}, {NACK}},
        Exchange{"EraseChecksumWrong", {cmd(0x43), {0x00, 0x05, 0x00}}, {NACK}},
        Exchange{"GlobalEraseWithoutItsZero", {cmd(0x43), {0xFF, 0xFF}}, {NACK}},
        Exchange{"ProtectSectorPastTheLast", {cmd(0x63), block({32})}, {NACK}}),
    [](const testing::TestParamInfo<Exchange>& info) { return std::string(info.param.name); });

TEST(RomLoader, BytesBeforeTheSyncByteAreNotAnswered) {
  Chip chip;
  EXPECT_EQ(chip.say({0x00, 0x12, 0xFF, 0x79}), Bytes{});
  EXPECT_EQ(chip.board->waiting_for_input(), true);
  EXPECT_EQ(chip.sync(), Bytes{ACK});
}

// ---- flash, as it is programmed -------------------------------------------------------------

TEST(RomLoader, WritesFlashAndSramAndReadsThemBack) {
  Chip chip;
  chip.sync();
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(chip.write(0x0800'1000, data), ACK);
  EXPECT_EQ(chip.read(0x0800'1000, 12), data);
  EXPECT_EQ(chip.read(0x0800'0FFE, 2), (Bytes{0xFF, 0xFF})) << "before it: erased";
  EXPECT_EQ(chip.write(0x2000'4000, data), ACK);
  EXPECT_EQ(chip.read(0x2000'4000, 12), data);
  const Bytes flash = chip.board->flash();
  EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x100C), data);
}

// Programming a half-word not erased fails (PGERR) unless it writes zero; a page erase puts
// the page and only the page back to 0xFF; so does a mass erase for the whole flash.
TEST(RomLoader, ALocationNotErasedRefusesAndAnEraseMakesItWritableAgain) {
  Chip chip;
  chip.sync();
  ASSERT_EQ(chip.write(0x0800'0800, {0x11, 0x22, 0x33, 0x44}), ACK);
  ASSERT_EQ(chip.write(0x0800'1000, {0x55, 0x66}), ACK);
  EXPECT_EQ(chip.write(0x0800'0800, {0x10, 0x20, 0x30, 0x40}), NACK);
  EXPECT_EQ(chip.read(0x0800'0800, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(chip.write(0x0800'0800, {0x00, 0x00}), ACK) << "zero over a written half-word";
  EXPECT_EQ(chip.erase({1}), ACK);  // page 1: 0x08000800 to 0x08000FFF
  EXPECT_EQ(chip.read(0x0800'0800, 4), filled(4, 0xFF));
  EXPECT_EQ(chip.read(0x0800'1000, 2), (Bytes{0x55, 0x66})) << "page 2 kept";
  EXPECT_EQ(chip.write(0x0800'0800, {0x10, 0x20, 0x30, 0x40}), ACK);
  EXPECT_EQ(chip.say(cmd(0x43)), Bytes{ACK});
  EXPECT_EQ(chip.say({0xFF, 0x00}), Bytes{ACK});
  const Bytes flash = chip.board->flash();
  EXPECT_EQ(flash, filled(emu::flash_size, 0xFF));
}

// Write Protect sets the sector's WRP bit and resets the chip (the loader waits for 0x7F
// again); the pages of that sector then refuse writes and erases, the others do not, until
// Write Unprotect.
TEST(RomLoader, AProtectedPageRefusesUntilUnprotected) {
  Chip chip;
  chip.sync();
  ASSERT_EQ(chip.write(0x0800'2000, {0xAA, 0xBB}), ACK);  // page 4, sector 2
  EXPECT_EQ(chip.say(cmd(0x63)), Bytes{ACK});
  EXPECT_EQ(chip.say(block({2})), Bytes{ACK});
  EXPECT_EQ(chip.say(cmd(0x02)), Bytes{}) << "reset: waiting for 0x7F";
  ASSERT_EQ(chip.sync(), Bytes{ACK});
  EXPECT_EQ(chip.read(0x1FFF'F808, 2), (Bytes{0xFB, 0x04})) << "WRP0 with bit 2 cleared";
  EXPECT_EQ(chip.write(0x0800'2004, {0x01, 0x02}), NACK);
  EXPECT_EQ(chip.write(0x0800'2800, {0x01, 0x02}), NACK) << "page 5 is in sector 2 too";
  EXPECT_EQ(chip.erase({4}), NACK);
  EXPECT_EQ(chip.read(0x0800'2000, 2), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(chip.write(0x0800'3000, {0x01, 0x02}), ACK) << "page 6, sector 3";
  EXPECT_EQ(chip.say(cmd(0x43)), Bytes{ACK});
  EXPECT_EQ(chip.say({0xFF, 0x00}), Bytes{NACK}) << "no mass erase with a page protected";
  EXPECT_EQ(chip.say(cmd(0x73)), (Bytes{ACK, ACK}));
  ASSERT_EQ(chip.sync(), Bytes{ACK});
  EXPECT_EQ(chip.erase({4}), ACK);
  EXPECT_EQ(chip.write(0x0800'2004, {0x01, 0x02}), ACK);
}

// Readout protection: the memory commands are refused, the ID commands are not; Readout
// Unprotect erases the whole flash with it.
TEST(RomLoader, ReadoutProtectionRefusesTheMemoryCommandsUntilItsRemovalErasesFlash) {
  Chip chip;
  chip.sync();
  ASSERT_EQ(chip.write(0x0800'0000, {0x12, 0x34}), ACK);
  EXPECT_EQ(chip.say(cmd(0x82)), (Bytes{ACK, ACK}));
  ASSERT_EQ(chip.sync(), Bytes{ACK});
  for (const std::uint8_t c : {0x11, 0x31, 0x21, 0x43, 0x63, 0x73, 0x82}) {
    EXPECT_EQ(chip.say(cmd(c)), Bytes{NACK}) << int{c};
  }
  EXPECT_EQ(chip.say(cmd(0x02)), (Bytes{ACK, 0x01, 0x04, 0x14, ACK}));
  EXPECT_EQ(chip.say(cmd(0x92)), (Bytes{ACK, ACK}));
  ASSERT_EQ(chip.sync(), Bytes{ACK});
  EXPECT_EQ(chip.read(0x0800'0000, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(chip.read(0x1FFF'F800, 2), (Bytes{0xA5, 0x5A}));
}

// At 115200 baud an 8E1 character takes 95.5 us. A page erase answers 30 ms after its last
// byte; 256 bytes are 128 half-words of 52.5 us each.
TEST(RomLoader, FlashWorkTakesTheDataSheetsTimes) {
  Chip chip;
  chip.sync();
  const sim::Nanos char_ns = 11 * sim::ns_per_s / 115200;
  ASSERT_EQ(chip.say(cmd(0x43)), Bytes{ACK});
  sim::Nanos before = chip.board->now();
  ASSERT_EQ(chip.say(block({0})), Bytes{ACK});
  sim::Nanos took = chip.board->now() - before;
  EXPECT_NEAR(static_cast<double>(took), 30e6 + 4.0 * char_ns, 2.0 * char_ns / 3);

  ASSERT_EQ(chip.say(cmd(0x31)), Bytes{ACK});
  ASSERT_EQ(chip.say(addr(0x0800'0000)), Bytes{ACK});
  before = chip.board->now();
  ASSERT_EQ(chip.say(block(filled(256, 0x5A))), Bytes{ACK});
  took = chip.board->now() - before;
  EXPECT_NEAR(static_cast<double>(took), 128 * 52.5e3 + 259.0 * char_ns, 2.0 * char_ns / 3);
}

// ---- Go -------------------------------------------------------------------------------------

// The firmware written through the loader and started by Go writes the console of the same
// image booted from flash (a second later in device time; the air is the same).
TEST(RomLoader, GoStartsTheWrittenImageAsBootingFromItsFlash) {
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(BARO_FIRMWARE_ELF, error);
  ASSERT_TRUE(image) << error;
  Bytes bin;
  for (const emu::Segment& s : image->segments) {
    if (s.bytes.empty() || s.address < emu::flash_base) continue;
    const std::size_t at = s.address - emu::flash_base;
    if (bin.size() < at + s.bytes.size()) bin.resize(at + s.bytes.size(), 0xFF);
    std::copy(s.bytes.begin(), s.bytes.end(), bin.begin() + static_cast<std::ptrdiff_t>(at));
  }
  bin.resize((bin.size() + 255) / 256 * 256, 0xFF);

  Chip chip;
  chip.sync();
  for (std::size_t at = 0; at < bin.size(); at += 256) {
    const Bytes part(bin.begin() + static_cast<std::ptrdiff_t>(at),
                     bin.begin() + static_cast<std::ptrdiff_t>(at + 256));
    ASSERT_EQ(chip.write(emu::flash_base + static_cast<std::uint32_t>(at), part), ACK) << at;
  }
  ASSERT_EQ(chip.say(cmd(0x21)), Bytes{ACK});
  chip.board->usart1_input(addr(emu::flash_base).data(), 5, 115200);
  const sim::Nanos go_at = chip.board->now();
  ASSERT_EQ(chip.board->run_until(go_at + 3 * sim::ns_per_s), emu::Status::running)
      << chip.board->report();

  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  std::string direct;
  config.usart1 = [&direct](std::uint8_t b) { direct.push_back(static_cast<char>(b)); };
  emu::Board board(*image, config);
  ASSERT_EQ(board.run_until(2 * sim::ns_per_s), emu::Status::running);
  ASSERT_GE(direct.size(), 1000u);
  EXPECT_EQ(chip.console.substr(0, direct.size()), direct);
}

// Go to erased flash is taken (ACK) and the core then locks up at the erased reset vector.
TEST(RomLoader, GoToErasedFlashIsAnsweredAndTheCoreLocksUp) {
  Chip chip;
  chip.sync();
  ASSERT_EQ(chip.say(cmd(0x21)), Bytes{ACK});
  EXPECT_EQ(chip.say(addr(0x0804'0000)), Bytes{ACK});
  EXPECT_EQ(chip.status, emu::Status::fault);
  EXPECT_NE(chip.board->report().find("0x08040004 is 0xFFFFFFFF, erased flash"), std::string::npos)
      << chip.board->report();
}

// ---- USART1's RX line from outside --------------------------------------------------------

// Bytes handed over at once arrive a character time apart at the sender's rate (10 bits at
// 115200: 86.8 us), none lost: an image that sends back each byte it receives has sent the
// last of 200 one character after the 200th arrived, and all of them in order.
TEST(Usart1Wire, BytesArriveAtTheLineRateAndNoneIsLost) {
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(EMU_TEST_IMAGES "/echo.elf", error);
  ASSERT_TRUE(image) << error;
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  config.usart1_rx_line = true;
  std::string echoed;
  config.usart1 = [&echoed](std::uint8_t b) { echoed.push_back(static_cast<char>(b)); };
  emu::Board board(*image, config);
  ASSERT_EQ(board.run_until(sim::ns_per_ms), emu::Status::running) << board.report();
  std::string sent;
  for (int i = 0; i < 200; ++i) sent.push_back(static_cast<char>(i * 37 + 1));
  const sim::Nanos start = board.now();
  board.usart1_input(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size(), 115200);
  sim::Nanos done = 0;
  while (echoed.size() < sent.size() && board.now() < start + 50 * sim::ns_per_ms) {
    ASSERT_EQ(board.run_until(board.now() + 10'000), emu::Status::running);
    if (echoed.size() == sent.size()) done = board.now() - start;
  }
  EXPECT_EQ(echoed, sent);
  const double char_ns = 10 * 1e9 / 115200;    // the sender's
  const double echo_ns = 10 * 69 * 1e9 / 8e6;  // USART1's, BRR 69 at 8 MHz
  EXPECT_GE(static_cast<double>(done), 200 * char_ns + echo_ns);
  EXPECT_LE(static_cast<double>(done), 200 * char_ns + echo_ns + 10e3 + 2e3);
  EXPECT_EQ(board.usart1_pending(), 0u);
}

// ---- flash given before the image -----------------------------------------------------------

// With flash contents given, the image is written over them as a flash tool would: the pages
// its bytes fall in are erased first, the others keep what they held.
TEST(FlashContents, TheImageErasesOnlyThePagesItIsWrittenTo) {
  Bytes before(emu::flash_size);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 7);
  emu::Image image;
  emu::Segment s;
  s.address = s.run_address = 0x0800'0800;
  s.bytes = filled(0x900, 0x00);  // into page 2
  s.mem_size = 0x900;
  image.segments.push_back(s);
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  config.flash = before;
  config.boot = emu::Boot::loader;  // nothing runs
  const emu::Board board(image, config);
  const Bytes after = board.flash();
  ASSERT_EQ(after.size(), emu::flash_size);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x800, before.begin())) << "page 0 kept";
  EXPECT_EQ(Bytes(after.begin() + 0x800, after.begin() + 0x1100), filled(0x900, 0x00));
  EXPECT_EQ(Bytes(after.begin() + 0x1100, after.begin() + 0x1800), filled(0x700, 0xFF))
      << "the rest of page 2 erased";
  EXPECT_TRUE(std::equal(after.begin() + 0x1800, after.end(), before.begin() + 0x1800));
}

}  // namespace
