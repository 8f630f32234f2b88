// baro-emu's command line: usage errors, bad images, and the exit statuses of a faulting or
// stray image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run.h"

namespace {

using emu_test::image_path;
using emu_test::lines;
using emu_test::run;

struct BadCall {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the one error line
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

class BaroEmuUsage : public testing::TestWithParam<BadCall> {};

TEST_P(BaroEmuUsage, ExitsTwoWithOneLineNamingTheProblem) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "TEXT") {
      a = emu_test::temp_path("notes.txt");
      std::ofstream(a) << "not an image\n";
    } else if (a == "WORLD") {
      a = emu_test::temp_path("world.csv");
      std::ofstream(a) << "time_s,temperature_c,pressure_pa\n0,20,100000\n1,20,120000\n";
    } else if (a == "DIR") {
      a = testing::TempDir();
    } else if (a.starts_with("IMAGE:")) {
      a = image_path(a.substr(6));
    }
  }
  const emu_test::Run r = run(BARO_EMU, args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("baro-emu: ")) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BaroEmuUsage,
    testing::Values(
        BadCall{"UnknownOption", {"--bogus", "IMAGE:nested"}, "--bogus"},
        BadCall{"FloodAboveOne", {"--rx-flood", "2", "IMAGE:nested"}, "--rx-flood"},
        BadCall{"FloodNotANumber", {"--rx-flood", "lots", "IMAGE:nested"}, "--rx-flood"},
        BadCall{"UnknownBoot", {"--boot", "rom", "IMAGE:nested"}, "--boot: 'rom'"},
        BadCall{"WorldOutOfRange",
                {"--world", "WORLD", "IMAGE:nested"},
                "world.csv' line 3: pressure_pa '120000' is out of range"},
        BadCall{"MissingFile", {"--seconds", "1", "/nonexistent/baro.elf"}, "not a readable file"},
        BadCall{"Directory", {"DIR"}, "not a readable file"},
        BadCall{"TextFile", {"TEXT"}, "not an ELF file"},
        BadCall{"HostProgram", {BARO_SIM}, "not a 32-bit little-endian ARM ELF"},
        BadCall{"SegmentOutsideMemory", {"IMAGE:outside"}, "outside flash"}),
    [](const testing::TestParamInfo<BadCall>& info) { return std::string(info.param.name); });

TEST(BaroEmu, HelpListsItsOwnOptions) {
  const emu_test::Run r = run(BARO_EMU, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--rx-flood"), std::string::npos);
  EXPECT_NE(r.out.find("--boot"), std::string::npos);
  EXPECT_NE(r.out.find("--fault"), std::string::npos);
}

TEST(BaroEmu, FaultingImageExitsThreeWithTheFaultAndRegisters) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", image_path("fault")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  for (const char* word :
       {"undefined instruction", "PC 0x0800", "LR 0x", "SP 0x2001", "last console line"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

TEST(BaroEmu, ImageRelyingOnAddressZeroStartedByTheBootLoaderExitsFour) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", "--boot", "go", image_path("nested")});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  for (const char* word : {"baro-emu: finding: instruction fetch from 0x1FFFF",
                           "boot loader's table", "must set VTOR"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

TEST(BaroEmu, StrayAccessExitsFourWithAddressAndPc) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", image_path("stray")});
  EXPECT_EQ(r.status, 4);
  for (const char* word : {"0x40007400", "read", "at PC 0x0800"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

TEST(BaroEmu, ReportsAWrongBaudAndATooFastBusAndStillSends) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "0.01", image_path("wrongclock")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A");  // at the wrong rate, but it goes out
  const std::vector<std::string> said = lines(r.err);
  ASSERT_EQ(said.size(), 2u) << r.err;
  EXPECT_NE(said[0].find("USART1 runs at 12800 baud, 88.9 % off 115200"), std::string::npos)
      << r.err;
  EXPECT_NE(said[1].find("I2C2 bus rate 400000 Hz is above 100 kHz"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Output that cannot be written is not a run that went well: status 1 and a line that says so.
TEST(BaroEmuOutput, AnEventLogThatCannotBeWrittenIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const emu_test::Run r =
      emu_test::run(BARO_EMU, {"--seconds", "1.5", "--events", "/dev/full", BARO_FIRMWARE_ELF});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("writing the event log /dev/full failed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Temperatura"), std::string::npos) << "the console stream still runs";
}

}  // namespace
