/*
 * Feeds command lines to the option parser as either of two tools, baro-sim or baro-emu, and
 * compares the outcome: a filled set of options, a request for help or version, or one exact error
 * line. A large table covers single values, limits and messages, and separate tests cover the
 * world file, whose content is read during parsing. The later tests walk the parser's own option
 * table instead of a list kept here, so an added option comes under the same rules about values,
 * refusal by the other tool and help layout. Error texts are matched in full, so rewording a
 * message means changing it here too.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim_test_util.h"

namespace cli {
namespace {

// A row is a success when expect holds a function and an error when it is empty. A success that
// changes nothing therefore still needs a lambda with an empty body, because {} in that place
// would turn the row into an error case.
struct Case {
  Runner runner;
  std::vector<const char*> args;
  std::function<void(RunOptions&)> expect;  // applied to the defaults; unset for an error
  std::string error;
};

// Puts a program name in front, since parsing starts after argv[0]. The vector is taken by value,
// so the caller's list stays as it was. The array has no null pointer after its last entry, unlike
// main's argv, so the count alone marks the end. The pointers are borrowed: strings behind c_str()
// must outlive the call.
ParseResult parse(Runner runner, std::vector<const char*> args) {
  args.insert(args.begin(), "runner");
  return parse_run_options(runner, static_cast<int>(args.size()), args.data());
}

// Compares field by field, so a field not listed here goes unchecked in the table test. The
// floating-point values are compared exactly: "0.5" has to give the very double that the literal
// 0.5 gives.
void expect_same(const RunOptions& a, const RunOptions& b) {
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(a.realtime, b.realtime);
  EXPECT_EQ(a.temperature_c, b.temperature_c);
  EXPECT_EQ(a.pressure_pa, b.pressure_pa);
  EXPECT_EQ(a.calibration.words(), b.calibration.words());
  EXPECT_EQ(a.raw_ut, b.raw_ut);
  EXPECT_EQ(a.raw_up, b.raw_up);
  EXPECT_EQ(a.seed, b.seed);
  // Equal sizes are required before the loop indexes both lists. On a mismatch ASSERT_EQ returns
  // from this helper only: the remaining fields are skipped, but the calling test goes on with its
  // next row.
  ASSERT_EQ(a.faults.size(), b.faults.size());
  for (std::size_t i = 0; i < a.faults.size(); ++i) {
    EXPECT_EQ(a.faults[i].kind, b.faults[i].kind) << i;
    EXPECT_EQ(a.faults[i].from, b.faults[i].from) << i;
    EXPECT_EQ(a.faults[i].to, b.faults[i].to) << i;
  }
  EXPECT_EQ(a.events_path, b.events_path);
  EXPECT_EQ(a.world_path, b.world_path);
  // Only the presence of a world is compared here; the WorldFile test looks at a sampled value.
  EXPECT_EQ(a.world != nullptr, b.world != nullptr);
  EXPECT_EQ(a.rx_flood, b.rx_flood);
  EXPECT_EQ(a.boot, b.boot);
  EXPECT_EQ(a.serial_pty, b.serial_pty);
  EXPECT_EQ(a.flash_path, b.flash_path);
  EXPECT_EQ(a.image, b.image);
}

// The closing half of the messages about a bad calibration list. A missing value is answered with
// a shorter text that names the fields without their ranges, so that row spells its message out.
constexpr const char* cal_accepted =
    "accepted: eleven integers AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD; AC4 to AC6 in 0 to "
    "65535, the others in -32768 to 32767";
constexpr const char* fault_accepted =
    "accepted: KIND[@FROM[-TO]] with KIND one of absent, nack-data, bus-error, "
    "arbitration-lost, stuck-sda, busy-lock, stuck-scl and 0 <= FROM <= TO in seconds";

// Joins the specific complaint and the accepted text with the separator the parser uses, as in
// "--fault: missing value; accepted: KIND...".
std::string e(const std::string& head, const char* accepted) { return head + "; " + accepted; }

TEST(RunOptions, Table) {
  const Runner sim = Runner::sim, emu = Runner::emu;
  // Successes come first, then errors. Some rows pin down less obvious rules: a value may begin
  // with a minus sign, so "--seed -1" is out of range and not a missing value; a number too large
  // for a double, such as 1e999, is out of range, while nan and inf are no numbers; and the line
  // break in "--a\nb" is shown as '?', which keeps the error on one line.
  const std::vector<Case> cases{
      {sim, {}, [](RunOptions&) {}, ""},
      {sim,
       {"--seconds", "5", "--realtime"},
       [](RunOptions& o) {
         // The value stands in its own argument here and after '=' in the next row; both spellings
         // must work.
         o.seconds = 5;
         o.realtime = true;
       },
       ""},
      {sim, {"--seconds=0.5"}, [](RunOptions& o) { o.seconds = 0.5; }, ""},
      {sim,
       {"--temperature", "-40", "--pressure=110000"},
       [](RunOptions& o) {
         // Both limits belong to their ranges: -40 is the lowest temperature and 110000 the
         // highest pressure. The error rows try -40.01 and 29999.9, just outside.
         o.temperature_c = -40;
         o.pressure_pa = 110000;
       },
       ""},
      {sim,
       {"--temperature=85", "--pressure", "30000.5"},
       [](RunOptions& o) {
         o.temperature_c = 85;
         o.pressure_pa = 30000.5;
       },
       ""},
      {sim,
       {"--calibration", "-32768,32767,0,0,65535,1,2,-3,4,5,6"},
       [](RunOptions& o) { o.calibration = {-32768, 32767, 0, 0, 65535, 1, 2, -3, 4, 5, 6}; },
       ""},
      {sim,
       {"--raw-ut", "65535", "--raw-up=16777215", "--seed", "18446744073709551615"},
       [](RunOptions& o) {
         // The largest values that fit: 2^16 - 1, 2^24 - 1 and 2^64 - 1. The seed would overflow a
         // signed 64-bit integer and lose digits in a double, so it has to be read as an unsigned
         // integer.
         o.raw_ut = 65535;
         o.raw_up = 16777215;
         o.seed = 18446744073709551615u;
       },
       ""},
      {sim,
       {"--raw-ut=0", "--raw-up", "0", "--seed=0"},
       [](RunOptions& o) {
         // Zero is the low end of these three ranges and counts as a given value.
         o.raw_ut = 0;
         o.raw_up = 0;
         o.seed = 0;
       },
       ""},
      {sim,
       {"--fault", "absent", "--fault", "stuck-sda@1.5", "--fault=bus-error@2-3.25", "--fault",
        "nack-data@0-0", "--fault", "arbitration-lost@1e-3-2", "--fault", "busy-lock@2.5-4.5"},
       [](RunOptions& o) {
         using sim::FaultKind, sim::forever;
         // Windows are kept in nanoseconds and in command-line order. Without '@' a fault runs
         // from 0 to forever, and with FROM alone it runs from there to forever, so 1.5 becomes
         // 1'500'000'000. In "1e-3-2" the first minus belongs to the exponent and the second
         // separates the ends: 1'000'000 to 2'000'000'000. A window of 0-0 is accepted, since FROM
         // may equal TO.
         o.faults = {{FaultKind::absent, 0, forever},
                     {FaultKind::stuck_sda, 1'500'000'000, forever},
                     {FaultKind::bus_error, 2'000'000'000, 3'250'000'000},
                     {FaultKind::nack_data, 0, 0},
                     {FaultKind::arbitration_lost, 1'000'000, 2'000'000'000},
                     {FaultKind::busy_lock, 2'500'000'000, 4'500'000'000}};
       },
       ""},
      {sim, {"--events", "out.jsonl"}, [](RunOptions& o) { o.events_path = "out.jsonl"; }, ""},
      {emu,
       {"--rx-flood", "1", "baro.elf"},
       [](RunOptions& o) {
         // 1 is the full line rate and the top of the range; 1.5 is refused further down.
         o.rx_flood = 1;
         o.image = "baro.elf";
       },
       ""},
      // A share whose first byte would come after the longest run (1e9 s) is no flood; the
      // smallest one whose byte comes within it is kept as it is.
      {emu, {"--rx-flood", "1e-17", "baro.elf"}, [](RunOptions& o) { o.image = "baro.elf"; }, ""},
      {emu, {"--rx-flood", "1e-400", "baro.elf"}, [](RunOptions& o) { o.image = "baro.elf"; }, ""},
      {emu,
       {"--rx-flood", "8.7e-14", "baro.elf"},
       [](RunOptions& o) {
         // At 115200 baud and ten bits a byte, a full line carries 11520 bytes a second. This
         // share of it makes about 1.002e-9 bytes a second, so the first byte comes after some
         // 9.98e8 s, just within the longest run of 1e9 s.
         o.rx_flood = 8.7e-14;
         o.image = "baro.elf";
       },
       ""},
      {emu,
       {"--boot", "go", "baro.elf"},
       [](RunOptions& o) {
         o.boot = "go";
         o.image = "baro.elf";
       },
       ""},
      {emu,
       {"--boot=loader", "--serial", "pty", "--flash", "f.bin"},
       [](RunOptions& o) {
         // No image argument is given: the flash file stands in for it, so image keeps its
         // default. Without either of them baro-emu reports a missing image.
         o.boot = "loader";
         o.serial_pty = true;
         o.flash_path = "f.bin";
       },
       ""},
      {emu, {"--boot=flash", "baro.elf"}, [](RunOptions& o) { o.image = "baro.elf"; }, ""},
      {emu,
       {"--seconds", "2", "--", "-odd.elf"},
       [](RunOptions& o) {
         // After "--" nothing is read as an option, which lets an image name begin with a dash.
         o.seconds = 2;
         o.image = "-odd.elf";
       },
       ""},

      {sim, {"--bogus"}, {}, "unknown option '--bogus'; accepted: the options of --help"},
      {sim, {"--a\nb"}, {}, "unknown option '--a?b'; accepted: the options of --help"},
      {sim, {"-x"}, {}, "unknown option '-x'; accepted: the options of --help"},
      {sim, {"--temperature"}, {}, "--temperature: missing value; accepted: -40 to 85 (degC)"},
      {sim,
       {"--temperature", "100"},
       {},
       "--temperature: '100' is out of range; accepted: -40 to 85 (degC)"},
      {sim,
       {"--temperature=-40.01"},
       {},
       "--temperature: '-40.01' is out of range; accepted: -40 to 85 (degC)"},
      {sim,
       {"--temperature", "20x"},
       {},
       "--temperature: '20x' is not a number; accepted: -40 to 85 (degC)"},
      {sim,
       {"--temperature=nan"},
       {},
       "--temperature: 'nan' is not a number; accepted: -40 to 85 (degC)"},
      {sim,
       {"--pressure", "inf"},
       {},
       "--pressure: 'inf' is not a number; accepted: 30000 to 110000 (Pa)"},
      {sim,
       {"--pressure", " 101325"},
       {},
       "--pressure: ' 101325' is not a number; accepted: 30000 to 110000 (Pa)"},
      {sim,
       {"--pressure", "29999.9"},
       {},
       "--pressure: '29999.9' is out of range; accepted: 30000 to 110000 (Pa)"},
      {sim,
       {"--seconds", "0"},
       {},
       "--seconds: '0' is out of range; accepted: device seconds above 0, at most 1e9"},
      {sim,
       {"--seconds=-1"},
       {},
       "--seconds: '-1' is out of range; accepted: device seconds above 0, at most 1e9"},
      {sim,
       {"--seconds", "1e999"},
       {},
       "--seconds: '1e999' is out of range; accepted: device seconds above 0, at most 1e9"},
      {sim,
       {"--temperature=-1e400"},
       {},
       "--temperature: '-1e400' is out of range; accepted: -40 to 85 (degC)"},
      {sim, {"--realtime=yes"}, {}, "--realtime: takes no value; accepted: --realtime alone"},
      {emu,
       {"--left"},
       {},
       "--left: missing value; accepted: pll=MHZ, primask, usart1, i2c2, systick, or a "
       "comma-separated list of them"},
      {sim, {"--left", "pll=72"}, {}, "--left: not an option of baro-sim; accepted: baro-emu only"},
      // A second value would silently replace the first.
      {sim,
       {"--temperature=85", "--pressure", "30000.5", "--temperature", "-0.25"},
       {},
       "--temperature: given twice; accepted: each option once (--fault and --left repeat)"},
      {sim,
       {"--realtime", "--seconds", "1", "--realtime"},
       {},
       "--realtime: given twice; accepted: each option once (--fault and --left repeat)"},
      {sim,
       {"--seed=1", "--seed", "2"},
       {},
       "--seed: given twice; accepted: each option once (--fault and --left repeat)"},
      {emu,
       {"--rx-flood", "1", "a.elf", "--rx-flood=0"},
       {},
       "--rx-flood: given twice; accepted: each option once (--fault and --left repeat)"},
      {sim, {"--raw-ut", "65536"}, {}, "--raw-ut: '65536' is out of range; accepted: 0 to 65535"},
      {sim, {"--raw-ut", "1.5"}, {}, "--raw-ut: '1.5' is not an integer; accepted: 0 to 65535"},
      {sim,
       {"--raw-up", "16777216"},
       {},
       "--raw-up: '16777216' is out of range; accepted: 0 to 16777215"},
      {sim, {"--raw-up", "-1"}, {}, "--raw-up: '-1' is out of range; accepted: 0 to 16777215"},
      {sim,
       {"--raw-up", "99999999999999999999"},
       {},
       "--raw-up: '99999999999999999999' is out of range; accepted: 0 to 16777215"},
      {sim,
       {"--seed", "-1"},
       {},
       "--seed: '-1' is out of range; accepted: 0 to 18446744073709551615"},
      {sim,
       {"--calibration"},
       {},
       "--calibration: missing value; accepted: AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD"},
      {sim, {"--calibration", "1,2,3"}, {}, e("--calibration: '1,2,3' has 3 values", cal_accepted)},
      {sim,
       {"--calibration=1,2,3,4,5,6,7,8,9,10,11,12"},
       {},
       e("--calibration: '1,2,3,4,5,6,7,8,9,10,11,12' has 12 values", cal_accepted)},
      {sim,
       {"--calibration", "1,2,3,-1,5,6,7,8,9,10,11"},
       {},
       e("--calibration: AC4 '-1' is out of range", cal_accepted)},
      {sim,
       {"--calibration", "32768,2,3,4,5,6,7,8,9,10,11"},
       {},
       e("--calibration: AC1 '32768' is out of range", cal_accepted)},
      {sim,
       {"--calibration", "1,2,3,4,5,6,7,8,9,10,x"},
       {},
       e("--calibration: MD 'x' is not an integer", cal_accepted)},
      {sim,
       {"--calibration", "1,,3,4,5,6,7,8,9,10,11"},
       {},
       e("--calibration: AC2 '' is not an integer", cal_accepted)},
      {sim, {"--fault", "loose"}, {}, e("--fault: unknown kind 'loose'", fault_accepted)},
      {sim,
       {"--fault", "absent@3-2"},
       {},
       e("--fault: 'absent@3-2' ends before it starts", fault_accepted)},
      {sim, {"--fault", "absent@x"}, {}, e("--fault: 'absent@x' has a bad FROM", fault_accepted)},
      {sim, {"--fault", "absent@1-"}, {}, e("--fault: 'absent@1-' has a bad TO", fault_accepted)},
      {sim,
       {"--fault", "absent@1-2s"},
       {},
       e("--fault: 'absent@1-2s' has a bad TO", fault_accepted)},
      {sim,
       {"--fault", "absent@-1-2"},
       {},
       e("--fault: 'absent@-1-2' is out of range", fault_accepted)},
      {sim, {"--fault"}, {}, e("--fault: missing value", fault_accepted)},
      {sim, {"--events="}, {}, "--events: empty file name; accepted: a file name"},
      {sim,
       {"--rx-flood", "0.5"},
       {},
       "--rx-flood: not an option of baro-sim; accepted: baro-emu only"},
      {sim,
       {"baro.elf"},
       {},
       "unexpected argument 'baro.elf'; accepted: options only (see --help)"},
      {emu,
       {},
       {},
       "missing image; accepted: the firmware's ELF file as argument, or --flash FILE (the flash "
       "it holds)"},
      {emu,
       {"--serial", "tty", "a.elf"},
       {},
       "--serial: 'tty' is not a port; accepted: pty (USART1 on a new pseudo-terminal)"},
      {emu,
       {"--serial", "pty", "--rx-flood", "1", "a.elf"},
       {},
       "--rx-flood and --serial both feed USART1's RX line; accepted: one of them"},
      {sim,
       {"--flash", "f.bin"},
       {},
       "--flash: not an option of baro-sim; accepted: baro-emu only"},
      {emu, {"a.elf", "b.elf"}, {}, "unexpected argument 'b.elf'; accepted: one image file (ELF)"},
      {sim, {"--boot", "loader"}, {}, "--boot: not an option of baro-sim; accepted: baro-emu only"},
      {emu,
       {"--boot", "rom", "a.elf"},
       {},
       "--boot: 'rom' is not a boot mode; accepted: flash (BOOT0 low, the default), loader (the "
       "ROM boot loader on USART1) or go (as the ROM boot loader's Go leaves the chip)"},
      {emu,
       {"--rx-flood=1.5", "a.elf"},
       {},
       "--rx-flood: '1.5' is out of range; accepted: 0 to 1 (share of the line rate)"},
  };
  // Each row is parsed afresh, and the trace adds its command line to a failure message, since the
  // rows have no names of their own.
  for (const Case& c : cases) {
    std::string line;
    for (const char* arg : c.args) line += std::string(arg) + " ";
    SCOPED_TRACE(line);
    const ParseResult r = parse(c.runner, c.args);
    EXPECT_FALSE(r.help);
    if (c.expect) {
      // Stops the whole table at this row, because the options are dereferenced below; the
      // parser's error is printed as the reason.
      ASSERT_TRUE(r.options) << r.error;
      // Starts from the defaults and changes only what the row names, so an option that also
      // altered some other compared field would show up as a difference.
      RunOptions expected;
      c.expect(expected);
      expect_same(*r.options, expected);
    } else {
      EXPECT_FALSE(r.options);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// --world reads its file while the options are parsed, so that a bad file is refused like a
// bad option: one line naming the file's row.
TEST(RunOptions, WorldFile) {
  sim::test::TempFile good("good.csv"), bad("bad.csv");
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the parser opens it.
  std::ofstream(good.path()) << "time_s,temperature_c,altitude_m\n0,15,0\n100,8.5,1000\n";
  std::ofstream(bad.path()) << "time_s,temperature_c,pressure_pa\n0,15,101325\n0,15,101325\n";

  ParseResult r = parse(Runner::sim, {"--world", good.path().c_str()});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->world_path, good.path());
  ASSERT_TRUE(r.options->world);
  // Time 50 lies halfway between the rows at 0 and 100, so the temperature is halfway from 15 to
  // 8.5, which is 11.75.
  EXPECT_NEAR(r.options->world->at_seconds(50).temperature_c, 11.75, 1e-9);

  // Kept in a named string because the argument list holds only a pointer into it.
  const std::string at_good = "--world=" + good.path();
  r = parse(Runner::emu, {at_good.c_str(), "baro.elf"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_TRUE(r.options->world);

  r = parse(Runner::sim, {"--world", bad.path().c_str()});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.error, "--world: '" + bad.path() +
                         "' line 3: time_s '0' is not after the previous row's 0; accepted: rows "
                         "in increasing time");

  r = parse(Runner::sim, {"--world", "no-such.csv"});
  // The end of the message is the system's own text for a file that does not exist, so the working
  // directory must not contain one of this name.
  EXPECT_EQ(r.error, "--world: cannot open 'no-such.csv': No such file or directory");

  struct Both {
    const char* air;
    const char* value;
  };
  // Both values lie within their own ranges, so the clash with the file is the only thing left to
  // refuse. The fixed value comes before --world here and after it in the next loop.
  for (const Both b : {Both{"--temperature", "20"}, Both{"--pressure", "40000"}}) {
    r = parse(Runner::sim, {b.air, b.value, "--world", good.path().c_str()});
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.error, std::string("--world and ") + b.air +
                           " both set the air; accepted: one file for the whole air, or fixed "
                           "values");
  }
  // Fixed raw words would leave the file's air unread.
  for (const Both b : {Both{"--raw-ut", "27898"}, Both{"--raw-up", "6103808"}}) {
    // An image is passed as well, so that a missing one cannot be the error.
    r = parse(Runner::emu, {"--world", good.path().c_str(), b.air, b.value, "baro.elf"});
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.error, std::string("--world and ") + b.air +
                           " both set what the sensor reads; accepted: the air of a file, or "
                           "fixed raw words");
  }
}

TEST(RunOptions, HelpWinsOverErrors) {
  // The last two lists hold an error ahead of the help option: an unknown name and a temperature
  // beyond 85. Help must still be reported, with no options set.
  for (const auto& args : std::vector<std::vector<const char*>>{
           {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--temperature", "900", "-h"}}) {
    const ParseResult r = parse(Runner::sim, args);
    EXPECT_TRUE(r.help);
    EXPECT_FALSE(r.options);
  }
  EXPECT_TRUE(parse(Runner::emu, {"--help"}).help);  // no image needed for help
}

TEST(RunOptions, HelpNamesEveryOptionOfItsRunner) {
  for (const char* option :
       {"--seconds", "--realtime", "--temperature", "--pressure", "--calibration", "--raw-ut",
        "--raw-up", "--seed", "--fault", "--events", "--world", "--help", "absent", "nack-data",
        "bus-error", "arbitration-lost", "stuck-sda"}) {
    // Searches the whole text, so this shows only that a word occurs somewhere;
    // HelpListsTheTableForEachTool checks the position and layout of the options.
    EXPECT_NE(help_text(Runner::sim).find(option), std::string::npos) << option;
    EXPECT_NE(help_text(Runner::emu).find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help_text(Runner::sim).find("--rx-flood"), std::string::npos);
  EXPECT_NE(help_text(Runner::emu).find("--rx-flood"), std::string::npos);
  EXPECT_NE(help_text(Runner::emu).find("IMAGE"), std::string::npos);
}

// The refusal of an option of the other tool is one rule of the table: every such option, with
// or without a value, gets the same line naming the tool that takes it.
TEST(RunOptions, EveryOptionOfTheOtherToolIsRefusedByName) {
  // Counts the refused pairs of option and tool. Without it the test would pass unnoticed if the
  // table held no such pair and the loops checked nothing.
  int refused = 0;
  for (const Option& option : option_table()) {
    // Rows without a read function are left out here and in the next test.
    if (option.read == nullptr) continue;
    for (const Runner runner : {Runner::sim, Runner::emu}) {
      if (option.tools.has(runner)) continue;
      const std::string name(option.name);
      // The first name is the tool that was run and the second is the other one, as in "--flash:
      // not an option of baro-sim; accepted: baro-emu only".
      const std::string line =
          name + ": not an option of " + tool_name(runner) +
          "; accepted: " + tool_name(runner == Runner::sim ? Runner::emu : Runner::sim) + " only";
      const std::string with_value = name + "=1";
      // The three forms carry further mistakes on purpose: a value may be missing or unwanted, and
      // baro-sim takes no "a.elf". The same line is expected for all of them, so the refusal has
      // to come before those checks.
      for (const auto& args : std::vector<std::vector<const char*>>{
               {name.c_str()}, {name.c_str(), "1", "a.elf"}, {with_value.c_str(), "a.elf"}}) {
        const ParseResult r = parse(runner, args);
        EXPECT_FALSE(r.options) << name;
        EXPECT_EQ(r.error, line);
      }
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);  // baro-sim refuses baro-emu's own options
}

// Each option that takes a value says what it accepts when the value is missing; each that
// takes none refuses one.
TEST(RunOptions, EveryOptionSaysWhatItAcceptsWithoutItsValue) {
  for (const Option& option : option_table()) {
    if (option.read == nullptr) continue;
    // Picks a tool that takes the option, because the other one would answer with its refusal
    // instead.
    const Runner runner = option.tools.has(Runner::sim) ? Runner::sim : Runner::emu;
    const std::string name(option.name);
    // An empty placeholder marks an option that takes no value, such as --realtime.
    if (option.placeholder.empty()) {
      const std::string with_value = name + "=1";
      EXPECT_EQ(parse(runner, {with_value.c_str(), "a.elf"}).error,
                name + ": takes no value; accepted: " + name + " alone");
      // baro-emu gets an image too, or the missing image would be reported even for a correct
      // option.
      const ParseResult alone = runner == Runner::emu ? parse(runner, {name.c_str(), "a.elf"})
                                                      : parse(runner, {name.c_str()});
      // --gdb-wait alone needs --gdb; the others are whole by themselves.
      EXPECT_TRUE(alone.options || alone.error.starts_with(name + ": needs ")) << alone.error;
    } else {
      // The pointer is appended to a string below, which is undefined for null, so the test has to
      // stop here.
      ASSERT_NE(option.accepted, nullptr) << name;
      // The accepted text already begins with "accepted: ". For --raw-ut the whole line is
      // "--raw-ut: missing value; accepted: 0 to 65535". baro-emu's options get no image here, so
      // the missing value has to be reported ahead of it.
      EXPECT_EQ(parse(runner, {name.c_str()}).error, name + ": missing value; " + option.accepted);
    }
  }
}

// --help and --version answer before the options are read: with a value they are no option.
TEST(RunOptions, HelpAndVersionTakeNoValue) {
  for (const char* arg : {"--help=1", "--version=1", "-h=1"}) {
    const ParseResult r = parse(Runner::sim, {arg});
    EXPECT_FALSE(r.help || r.version || r.options) << arg;
    // A long option is named without its value, so "--help=1" is reported as '--help'. A short one
    // is cut at npos, which keeps it whole: "-h=1" is reported as '-h=1'.
    const std::string name = std::string(arg).substr(
        0, std::string(arg).starts_with("--") ? std::string(arg).find('=') : std::string::npos);
    EXPECT_EQ(r.error, "unknown option '" + name + "'; accepted: the options of --help");
  }
  EXPECT_TRUE(parse(Runner::sim, {"--version"}).version);
  // Behind "--" the same word is a plain argument and no longer asks for the version.
  EXPECT_FALSE(parse(Runner::sim, {"--", "--version"}).version);
}

// --help comes from the table: each option of the tool on a line of its own with its value,
// and no option of the other tool.
TEST(RunOptions, HelpListsTheTableForEachTool) {
  for (const Runner runner : {Runner::sim, Runner::emu}) {
    const std::string help = help_text(runner);
    for (const Option& option : option_table()) {
      // The line break and two spaces tie the match to the start of a line, so a mention of the
      // option inside another one's description does not count.
      std::string label = "\n  ";
      if (!option.short_name.empty()) label += std::string(option.short_name) + ", ";
      label += option.name;
      if (!option.placeholder.empty()) label += " " + std::string(option.placeholder);
      const std::size_t at = help.find(label);
      if (!option.tools.has(runner)) {
        // The added space keeps a longer label that merely begins with the same characters from
        // matching.
        EXPECT_EQ(help.find(label + " "), std::string::npos) << label;
        continue;
      }
      // The position is used in arithmetic below, so a label that was not found has to end the
      // test here.
      ASSERT_NE(at, std::string::npos) << label;
      // Its text starts at the help column, on the same line or the next.
      const std::size_t text = at + label.size();
      const std::size_t column = help.find_first_not_of(" \n", text);
      // Finds the line on which the description starts, which may be the one after the label. If
      // no line break came before it, npos + 1 would wrap to 0, the start of the text.
      const std::size_t line_start = help.rfind('\n', column - 1) + 1;
      // The column is counted from 0. A label of 12 characters, indent included, is thus followed
      // by 11 spaces, and a description on its own line by an indent of 23.
      EXPECT_EQ(column - line_start, 23U) << label;
    }
  }
  // The event log of baro-emu holds more, and says so.
  EXPECT_EQ(help_text(Runner::sim).find("USART2 text"), std::string::npos);
  EXPECT_NE(help_text(Runner::emu).find("USART2 text"), std::string::npos);
}

}  // namespace
}  // namespace cli
