// baro-sim as a user runs it: stdout carries the console bytes and nothing else, bad options
// are refused with one line and status 2, and the event log records lines and transfers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "console_text.h"
#include "process.h"

namespace {

using proc::Result;
using proc::slurp;

// Standard output goes to `stdout_path` when given, else it is read back into `out`.
Result run_sim(std::vector<std::string> args, const char* stdout_path = nullptr) {
  if (stdout_path == nullptr) return proc::run(BARO_SIM, std::move(args));
  const std::filesystem::path out(stdout_path);
  return proc::run(BARO_SIM, std::move(args), nullptr, &out);
}

TEST(BaroSim, StdoutIsTheConsoleStreamExactly) {
  const Result r = run_sim({"--seconds", "2.5", "--raw-ut", "27898", "--raw-up", "6103808"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  sim::WorldSettings o;
  o.raw_ut = 27898;
  o.raw_up = 6103808;
  EXPECT_EQ(r.out, run_for(o, 2.5).console);
  EXPECT_EQ(r.out.substr(r.out.size() - 31), "Temperatura 150, Pressure 69963");
}

TEST(BaroSim, EventsRecordConsoleLinesAndTransfers) {
  const auto events = proc::scratch("events.jsonl");
  const Result r = run_sim({"--seconds", "1.5", "--events", events.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = slurp(events);
  EXPECT_NE(log.find(R"("type":"console","text":"Reading Calibration Data")"), std::string::npos);
  EXPECT_NE(log.find(R"("text":"AC1: 408")"), std::string::npos);
  // One cycle's first transfer: the temperature conversion started by a register write.
  EXPECT_NE(log.find(R"("ops":["START","0x77 W ACK","0xF4 ACK","0x2E ACK","STOP"])"),
            std::string::npos);
}

// Output that cannot be written is not a run that went well: status 1 and a line that says
// which output failed.
TEST(BaroSim, WriteFailuresAreReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Result r = run_sim({"--seconds", "1.5", "--events", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("event log"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Temperatura"), std::string::npos) << "the console stream still runs";

  r = run_sim({"--seconds", "1.5"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

// A bad --world file is a usage error: status 2, no console, one line naming the file's row.
TEST(BaroSim, BadWorldFileNamesItsRow) {
  const auto world = proc::scratch("unsorted.csv");
  proc::spit(world, "time_s,temperature_c,pressure_pa\n0,20,100000\n# later\n9,20,100000\n8,1,1\n");
  const Result r = run_sim({"--world", world.string(), "--seconds", "3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "baro-sim: --world: '" + world.string() +
                       "' line 5: time_s '8' is not after the previous row's 9; accepted: rows in "
                       "increasing time\n");
}

struct BadOptions {
  const char* label;
  std::vector<std::string> args;
  const char* names;  // what the message must name
};

void PrintTo(const BadOptions& c, std::ostream* os) { *os << c.label; }

class BaroSimRefuses : public testing::TestWithParam<BadOptions> {};

TEST_P(BaroSimRefuses, WithOneLineAndStatusTwo) {
  const Result r = run_sim(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().names), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaroSimRefuses,
    testing::Values(BadOptions{"unknown", {"--frobnicate"}, "--frobnicate"},
                    BadOptions{"not_a_number", {"--temperature", "warm"}, "--temperature"},
                    BadOptions{"too_warm", {"--temperature", "86"}, "--temperature"},
                    BadOptions{"pressure_too_low", {"--pressure", "29999"}, "--pressure"},
                    BadOptions{"three_coefficients", {"--calibration", "1,2,3"}, "--calibration"},
                    BadOptions{
                        "negative_ac4",
                        {"--calibration", "408,-72,-14383,-1,32757,23153,6190,4,-32768,-8711,2868"},
                        "--calibration"},
                    BadOptions{"raw_ut_range", {"--raw-ut", "65536"}, "--raw-ut"},
                    BadOptions{"raw_up_range", {"--raw-up", "16777216"}, "--raw-up"},
                    BadOptions{"fault_kind", {"--fault", "gremlins@1-2"}, "--fault"},
                    BadOptions{"fault_backwards", {"--fault", "absent@3-1"}, "--fault"},
                    BadOptions{"missing_value", {"--seconds"}, "--seconds"},
                    BadOptions{"emulator_only", {"--rx-flood", "0.5"}, "--rx-flood"},
                    BadOptions{"emulator_boot", {"--boot", "loader"}, "--boot"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
