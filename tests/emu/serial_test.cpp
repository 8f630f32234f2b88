// The emulated board on a pseudo-terminal, with the real clients: baro-log reading its
// console, and stm32flash writing, verifying and starting the image through the ROM boot
// loader, into a flash file the next run boots from.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "run.h"

namespace {

const std::string image_bin = [] {
  std::string p = BARO_FIRMWARE_ELF;
  return p.substr(0, p.size() - 4) + ".bin";
}();

// baro-emu started with args; its pseudo-terminal's path as it said on stderr (empty when it
// did not within 10 s).
struct Emulator {
  Emulator(const std::string& tag, std::vector<std::string> args)
      : out(proc::scratch(tag + ".out")), err(proc::scratch(tag + ".err")) {
    child = proc::start(BARO_EMU, std::move(args), nullptr, &out, &err);
    const std::string said = "baro-emu: USART1 on ";
    for (int i = 0; i < 1000 && pty.empty(); ++i) {
      const std::string text = proc::slurp(err);
      if (const std::size_t at = text.find(said); at != std::string::npos) {
        const std::size_t end = text.find('\n', at);
        if (end != std::string::npos) pty = text.substr(at + said.size(), end - at - said.size());
      }
      if (pty.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Ends a run without --seconds as Ctrl-C would.
  proc::Result stop() {
    kill(child.pid, SIGTERM);
    return finish();
  }
  proc::Result finish() {
    proc::Result r = proc::finish(child);
    r.out = proc::slurp(out);
    return r;
  }
  proc::fs::path out, err;
  proc::Child child;
  std::string pty;
};

proc::Result stm32flash(const std::vector<std::string>& args, const std::string& pty) {
  std::vector<std::string> all{"-m", "8n1", "-b", "115200"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(pty);
  return emu_test::run(STM32FLASH, all);
}

std::string erased(std::size_t n) { return std::string(n, '\xFF'); }
constexpr std::size_t flash_bytes = 512 * 1024;

// baro-log reads the console from the pseudo-terminal as from a board's port: every reading
// checked and none damaged, as many as in the same run's standard output. The run ends by
// itself, so baro-log sees the port hang up (its status 4, input lost).
TEST(SerialPty, BaroLogReadsTheConsoleWithNoCorruptRow) {
  Emulator board("console", {"--serial", "pty", "--seconds", "20", BARO_FIRMWARE_ELF});
  ASSERT_FALSE(board.pty.empty()) << proc::slurp(board.err);
  const proc::fs::path csv = proc::scratch("port.csv");
  const std::string csv_path = csv.string();
  const emu_test::Run log = emu_test::run(BARO_LOG, {"--port", board.pty, "--output", csv_path});
  const proc::Result emu = board.finish();
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_EQ(log.status, 4) << log.err;
  EXPECT_NE(log.err.find("hung up"), std::string::npos) << log.err;
  EXPECT_NE(log.err.find("corrupt: 0 "), std::string::npos) << log.err;
  const std::vector<std::string> rows = emu_test::lines(emu_test::read_file(csv_path));
  ASSERT_GE(rows.size(), 19u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].ends_with(",ok")) << rows[i];
  // The same console read from the run's standard output.
  const proc::fs::path captured = proc::scratch("captured.txt");
  proc::spit(captured, emu.out);
  const emu_test::Run from_file = emu_test::run(BARO_LOG, {captured.string()});
  EXPECT_EQ(emu_test::lines(from_file.out).size(), rows.size()) << from_file.err;
}

// stm32flash writes and verifies the image through the boot loader and starts it; the
// image's console is that of a direct run from its start, the flash file holds the image and
// erased flash after it, and the next run boots from the file alone with the same console.
TEST(SerialPty, Stm32flashWritesVerifiesAndStartsTheImageThatTheNextRunBoots) {
  const std::string file = proc::scratch("flash.bin").string();
  Emulator board("loader",
                 {"--boot", "loader", "--serial", "pty", "--flash", file, "--seconds", "20"});
  ASSERT_FALSE(board.pty.empty()) << proc::slurp(board.err);
  const proc::Result flashed = stm32flash({"-w", image_bin, "-v", "-g", "0x08000000"}, board.pty);
  EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
  // The last block ends at the image's end: flash's base plus the image's size.
  char last[64];
  std::snprintf(last, sizeof last, "Wrote and verified address 0x%08zx (100.00%%) Done.",
                0x0800'0000 + emu_test::read_file(image_bin).size());
  for (const std::string& said :
       {std::string("Device ID    : 0x0414"), std::string("Version      : 0x22"), std::string(last),
        std::string("Starting execution at address 0x08000000... done.")}) {
    EXPECT_NE(flashed.out.find(said), std::string::npos) << flashed.out;
  }
  const proc::Result after_go = board.finish();
  ASSERT_EQ(after_go.status, 0) << after_go.err;
  EXPECT_NE(after_go.err.find("USART1 to 115200 8E1 (the ROM boot loader)"), std::string::npos)
      << "the terminal's 8N1 said once: " << after_go.err;

  const std::string image = emu_test::read_file(image_bin);
  const std::string held = emu_test::read_file(file);
  ASSERT_EQ(held.size(), flash_bytes);
  EXPECT_EQ(held.substr(0, image.size()), image);
  EXPECT_EQ(held.substr(image.size()), erased(flash_bytes - image.size()));

  const emu_test::Run direct =
      emu_test::run(BARO_EMU, {"--seconds", "8", "--boot", "go", BARO_FIRMWARE_ELF});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_NE(direct.out.find("Temperatura"), std::string::npos);
  EXPECT_EQ(after_go.out.substr(0, direct.out.size()), direct.out);

  const emu_test::Run from_file = emu_test::run(BARO_EMU, {"--seconds", "8", "--flash", file});
  const emu_test::Run from_elf = emu_test::run(BARO_EMU, {"--seconds", "8", BARO_FIRMWARE_ELF});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, from_elf.out);
  EXPECT_EQ(emu_test::read_file(file), held) << "a run that writes nothing keeps the file";
}

// On one chip, in one run: a page made write-protected through the option bytes refuses the
// next write (stm32flash fails, the page keeps its bytes); once unprotected the write goes
// in; a second write without an erase is refused (programming a location not erased); an
// erase leaves every byte 0xFF; a byte changed in the file is what a read sees.
TEST(SerialPty, ProtectedPagesRefuseAndAnEraseLeavesFlashErased) {
  const std::string file = proc::scratch("protect.bin").string();
  const std::string options = proc::scratch("options.bin").string();
  // WRP0 0xFE: sector 0 (pages 0 and 1) protected; the other bytes as from the factory.
  proc::spit(options,
             std::string("\xA5\x5A\xFF\x00\xFF\x00\xFF\x00\xFE\x01\xFF\x00\xFF\x00\xFF\x00", 16));
  {
    Emulator board("protect", {"--boot", "loader", "--serial", "pty", "--flash", file});
    ASSERT_FALSE(board.pty.empty()) << proc::slurp(board.err);
    stm32flash({"-w", options, "-S", "0x1FFFF800"}, board.pty);
    const proc::Result refused = stm32flash({"-w", image_bin, "-v"}, board.pty);
    EXPECT_NE(refused.status, 0) << refused.out;
    const proc::Result unprotected = stm32flash({"-u"}, board.pty);
    EXPECT_EQ(unprotected.status, 0) << unprotected.out;
    const proc::Result written = stm32flash({"-w", image_bin, "-v"}, board.pty);
    EXPECT_EQ(written.status, 0) << written.out;
    const proc::Result again = stm32flash({"-w", image_bin, "-e", "0", "-v"}, board.pty);
    EXPECT_NE(again.status, 0) << again.out;
    EXPECT_NE(again.err.find("Failed to write memory at address 0x08000000"), std::string::npos)
        << again.out << again.err;
    ASSERT_EQ(board.stop().status, 0);
  }
  const std::string image = emu_test::read_file(image_bin);
  std::string held = emu_test::read_file(file);
  ASSERT_EQ(held.size(), flash_bytes);
  EXPECT_EQ(held.substr(0, image.size()), image);

  held[100] = static_cast<char>(held[100] ^ 0x5A);
  proc::spit(file, held);
  {
    Emulator board("erase", {"--boot", "loader", "--serial", "pty", "--flash", file});
    ASSERT_FALSE(board.pty.empty()) << proc::slurp(board.err);
    const std::string back = proc::scratch("back.bin").string();
    const std::string range = "0x08000000:" + std::to_string(image.size());
    ASSERT_EQ(stm32flash({"-r", back, "-S", range}, board.pty).status, 0);
    const std::string read = emu_test::read_file(back);
    ASSERT_EQ(read.size(), image.size());
    EXPECT_NE(read, image);
    EXPECT_EQ(read.substr(0, 100), image.substr(0, 100));
    EXPECT_EQ(read.substr(101), image.substr(101));
    const proc::Result erase = stm32flash({"-o"}, board.pty);
    EXPECT_EQ(erase.status, 0) << erase.out;
    ASSERT_EQ(board.stop().status, 0);
  }
  EXPECT_EQ(emu_test::read_file(file), erased(flash_bytes));
}

// The flash file must be the chip's size; one that cannot be written back fails the run.
TEST(SerialPty, AFlashFileOfTheWrongSizeOrThatCannotBeWrittenIsRefused) {
  const std::string small = proc::scratch("small.bin").string();
  proc::spit(small, std::string(1000, '\xFF'));
  const emu_test::Run r = emu_test::run(BARO_EMU, {"--seconds", "1", "--flash", small});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is 1000 bytes; accepted: 524288 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(emu_test::read_file(small).size(), 1000u) << "left as it was";

  const std::string nowhere = proc::scratch("no-such-dir/flash.bin").string();
  const emu_test::Run w =
      emu_test::run(BARO_EMU, {"--seconds", "1", "--flash", nowhere, BARO_FIRMWARE_ELF});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("cannot write flash file " + nowhere), std::string::npos) << w.err;
}

// Combinations that cannot work are refused at once, with what is accepted.
TEST(SerialPty, CombinationsThatCannotWorkAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--boot", "loader", "--seconds", "1", BARO_FIRMWARE_ELF},
       "--boot loader: the ROM boot loader answers on USART1; accepted: with --serial pty"},
      {{"--boot", "loader", "--serial", "pty", "--left", "usart1", BARO_FIRMWARE_ELF},
       "--left with --boot loader: the ROM boot loader starts from reset"},
      {{"--serial", "pty", "--rx-flood", "1", BARO_FIRMWARE_ELF},
       "--rx-flood and --serial both feed USART1's RX line; accepted: one of them"},
  };
  for (const Case& c : cases) {
    const emu_test::Run r = emu_test::run(BARO_EMU, c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("USART1 on"), std::string::npos) << "refused before the terminal";
  }
}

}  // namespace
