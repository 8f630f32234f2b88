// emu-diff: runs one image on the emulated board in the ways that must agree (busy waits
// skipped or every instruction run; one run_until per checkpoint or many slices; with
// breakpoints and watchpoints or none) and prints the first difference of each comparison.
//
//   emu-diff [OPTIONS] IMAGE.elf...
//   emu-diff [OPTIONS] --seed N           a generated image (--print shows its code)
//   emu-diff [OPTIONS] --seeds N          the generated images of seeds 1 to N
//   emu-diff [OPTIONS] --input FILE       a generated image from choice bytes (a corpus entry)
//
// Exit status: 0 all agree, 1 a difference, 2 bad usage or an image that cannot be read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "emu/elf_image.h"
#include "generator.h"
#include "sim/faults.h"

namespace {

constexpr const char* usage =
    "usage: emu-diff [OPTIONS] (IMAGE.elf... | --seed N | --seeds N | --input FILE)\n"
    "  --seconds S          device seconds to run (default: 2 for an image file, the\n"
    "                       generated image's own length otherwise)\n"
    "  --checkpoints N      states compared at N evenly spaced times (default 8)\n"
    "  --every-until S      the runs with every instruction stop at S (default: the end)\n"
    "  --slice MS           also a run cut into slices of MS milliseconds\n"
    "  --random-slices N    also a run cut at N random times (default 40)\n"
    "  --no-it-slices       no run cut inside IT blocks\n"
    "  --rx-flood F         USART1's RX flooded at share F of its line rate\n"
    "  --fault KIND@A-B     a bus fault window (as baro-emu takes it), repeatable\n"
    "  --break SYMBOL[+N]   a breakpoint N bytes into a function, repeatable\n"
    "  --watch ADDRESS      a write watchpoint on an SRAM word (hex), repeatable\n"
    "  --shape NAME         with --seed or --seeds: the generated image's first (and only)\n"
    "                       wait is of this shape\n"
    "  --save FILE          write the generated image's choice bytes to FILE (a corpus entry)\n"
    "  --print              print the generated image's code as assembler source\n"
    "  --figures            print one line of figures: runs, checkpoints, device and wall "
    "seconds\n";

// Never returns, so a caller can test a value, call this, and go on to use the value with no else
// branch.
[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "emu-diff: %s\n%s", what.c_str(), usage);
  std::exit(2);
}

// The whole text has to parse: end must have moved and must stand on the final zero, so both an
// empty text and 5x are refused. The test is written !(v >= 0) because it then refuses NaN too,
// which v < 0 would let through.
double number(const char* option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0)) {
    bad(std::string(option) + " takes a number not below 0, not '" + text + "'");
  }
  return v;
}

// Looks for an exact name in the symbol table first and falls back on find_function. With no plus
// sign, substr takes the whole text as the name. The offset is read in base 0, so 16 and 0x10 are
// the same. Bit 0, which marks Thumb code in a function's symbol value, is cleared first: a value
// of 0x08000131 with +4 gives 0x08000134.
std::optional<std::uint32_t> symbol_address(const emu::Image& image, const std::string& spec) {
  const std::size_t plus = spec.find('+');
  const std::string name = spec.substr(0, plus);
  const std::uint32_t offset =
      plus == std::string::npos
          ? 0
          : static_cast<std::uint32_t>(std::strtoul(spec.c_str() + plus + 1, nullptr, 0));
  for (const emu::Symbol& s : image.symbols) {
    if (s.name == name) return (s.value & ~1u) + offset;
  }
  if (const emu::Symbol* s = image.find_function(name)) return (s->value & ~1u) + offset;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> image_paths;
  std::string input_path, save_path;
  std::optional<std::uint64_t> seed, seeds;
  std::optional<double> seconds, every_until;
  std::optional<emu_diff::Shape> shape;
  std::size_t checkpoints = 8, random = 40;
  double slice_ms = 0;
  bool it_slices = true, print = false, figures_line = false;
  // These two hold what the command line sets for every subject. The loop over the subjects works
  // on copies, so the checkpoints, breakpoints and faults added for one image do not pile up in
  // the next.
  emu_diff::Setup options_setup;
  emu_diff::Plan options_plan;
  std::vector<std::string> breaks;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value it returns, so the option loop does not read that value as an
    // option, even when it begins with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) bad(a + " needs a value");
      return argv[++i];
    };
    if (a == "--seconds") {
      seconds = number("--seconds", value());
    } else if (a == "--checkpoints") {
      checkpoints = static_cast<std::size_t>(number("--checkpoints", value()));
      // Tested after the cast, which drops the fraction: 0.5 has become 0 by now and is refused as
      // well.
      if (checkpoints == 0) bad("--checkpoints takes a whole number from 1");
    } else if (a == "--every-until") {
      every_until = number("--every-until", value());
    } else if (a == "--slice") {
      slice_ms = number("--slice", value());
    } else if (a == "--random-slices") {
      random = static_cast<std::size_t>(number("--random-slices", value()));
    } else if (a == "--no-it-slices") {
      it_slices = false;
    } else if (a == "--rx-flood") {
      options_setup.rx_flood = number("--rx-flood", value());
      if (options_setup.rx_flood > 1) bad("--rx-flood takes a share from 0 to 1");
    } else if (a == "--fault") {
      std::string error;
      const auto w = sim::parse_fault_window(value(), error);
      if (!w) bad("--fault: " + error);
      options_setup.faults.push_back(*w);
    } else if (a == "--break") {
      // Kept as text because a name has an address only once an image is loaded; each image file
      // resolves it anew. Generated images bring their own breakpoints and do not use this list.
      breaks.emplace_back(value());
    } else if (a == "--watch") {
      const char* text = value();
      char* end = nullptr;
      // Base 16 takes the digits with or without a leading 0x.
      const unsigned long w = std::strtoul(text, &end, 16);
      if (end == text || *end != '\0')
        bad(std::string("--watch takes a hex address, not '") + text + "'");
      options_plan.watchpoints.push_back({emu::WatchKind::write, static_cast<std::uint32_t>(w), 4});
    } else if (a == "--seed") {
      seed = static_cast<std::uint64_t>(number("--seed", value()));
    } else if (a == "--seeds") {
      seeds = static_cast<std::uint64_t>(number("--seeds", value()));
      if (*seeds == 0) bad("--seeds takes a whole number from 1");
    } else if (a == "--shape") {
      const std::string name = value();
      for (int k = 0; k < static_cast<int>(emu_diff::Shape::count); ++k) {
        if (name == emu_diff::shape_name(static_cast<emu_diff::Shape>(k)))
          shape = static_cast<emu_diff::Shape>(k);
      }
      if (!shape) bad("--shape: no shape '" + name + "'");
    } else if (a == "--save") {
      save_path = value();
    } else if (a == "--input") {
      input_path = value();
    } else if (a == "--print") {
      print = true;
    } else if (a == "--figures") {
      figures_line = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      bad("unknown option '" + a + "'");
    } else {
      image_paths.push_back(a);
    }
  }
  // Each term is 1 when that source was not given, so exactly one source leaves 3. With --seed
  // alone the sum is 1 + 0 + 1 + 1; no source gives 4 and two give 2. Several image files count as
  // one source.
  if (image_paths.empty() + !seed + !seeds + input_path.empty() != 3) {
    bad("expected image files, --seed N, --seeds N or --input FILE (one of them)");
  }
  // Not allowed with --seeds, where each image would overwrite the same file.
  if (!save_path.empty() && !seed && input_path.empty()) bad("--save goes with --seed or --input");

  // What to compare: image files, or choice bytes of generated images.
  struct Subject {
    // Empty for a generated image. The loop below tells the two kinds apart by this and not by
    // bytes, which may be empty for a generated image too.
    std::string path;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Subject> subjects;
  for (const std::string& path : image_paths) subjects.push_back({path, {}});
  if (seed) {
    subjects.push_back(
        {"", shape ? emu_diff::shape_bytes(*shape, *seed) : emu_diff::seed_bytes(*seed)});
  }
  // The seeds start at 1 and include N, so --seeds 3 compares the images that --seed 1, --seed 2
  // and --seed 3 give.
  for (std::uint64_t k = 1; seeds && k <= *seeds; ++k) {
    subjects.push_back({"", shape ? emu_diff::shape_bytes(*shape, k) : emu_diff::seed_bytes(k)});
  }
  if (!input_path.empty()) {
    std::ifstream in(input_path, std::ios::binary);
    if (!in) bad("cannot read '" + input_path + "'");
    // A file of any length will do: the generator reads a choice past the end as 0.
    subjects.push_back({"", std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                      std::istreambuf_iterator<char>())});
  }

  options_plan.fixed_slice = static_cast<sim::Nanos>(slice_ms * sim::ns_per_ms);
  options_plan.random_slices = random;
  options_plan.it_slices = it_slices;
  if (every_until)
    options_plan.skip_off_end = static_cast<sim::Nanos>(*every_until * sim::ns_per_s);

  emu_diff::Figures figures;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  std::size_t differing = 0;
  for (Subject& subject : subjects) {
    emu_diff::Setup setup = options_setup;
    emu_diff::Plan plan = options_plan;
    // Stands for image files only; a generated image replaces it with its own length, and
    // --seconds overrides both.
    sim::Nanos length = 2 * sim::ns_per_s;
    if (!subject.path.empty()) {
      std::string error;
      auto image = emu::load_elf(subject.path, error);
      if (!image) {
        std::fprintf(stderr, "emu-diff: %s\n", error.c_str());
        // Ends the whole run, so images after this one are not compared and the status is 2 even
        // if an earlier one differed.
        return 2;
      }
      setup.image = std::move(*image);
      for (const std::string& b : breaks) {
        const auto address = symbol_address(setup.image, b);
        // The name must exist in every image file given, not just in one of them.
        if (!address) bad("--break: no symbol '" + b + "' in " + subject.path);
        plan.breakpoints.push_back(*address);
      }
      if (subjects.size() > 1) std::printf("image: %s\n", subject.path.c_str());
    } else {
      const std::vector<std::uint8_t>& bytes = subject.bytes;
      if (!save_path.empty()) {
        std::ofstream out(save_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // The flush comes before the test so that an error in writing out buffered bytes is seen.
        // A failed open shows up here too, as the stream stays in its failed state.
        if (!out.flush()) {
          std::fprintf(stderr, "emu-diff: cannot write '%s'\n", save_path.c_str());
          return 2;
        }
      }
      emu_diff::Generated g = emu_diff::generate(bytes.data(), bytes.size());
      std::printf("image: %s\n", g.description.c_str());
      if (print) std::fputs(g.text.c_str(), stdout);
      setup.image = std::move(g.image);
      // Added to the windows from --fault, which stay in force.
      setup.faults.insert(setup.faults.end(), g.faults.begin(), g.faults.end());
      // A share of 0 counts as not given, and the image's own share is used.
      if (setup.rx_flood == 0) setup.rx_flood = g.rx_flood;
      length = g.run_ns;
      plan.heads = g.heads;
      plan.breakpoints = g.breakpoints;
      if (plan.breakpoints.size() > emu::DebugAccess::max_breakpoints) {
        // The first ones are kept. The generator lists them in code order with the SysTick
        // handler's last, so that one is the first to go.
        plan.breakpoints.resize(emu::DebugAccess::max_breakpoints);
      }
      // Index 1 is the word at 0x20000004, the flag that a flag wait clears and the SysTick
      // handler can set. It is watched in addition to the words from --watch.
      plan.watchpoints.push_back({emu::WatchKind::write, g.variables.at(1), 4});
      // The random slice ends follow from the bytes too.
      plan.seed = 14695981039346656037u;
      // The 64-bit FNV-1a hash, which relies on unsigned wrap-around. Equal bytes give an equal
      // seed, so an entry written by --save and run again with --input gets the same one.
      for (const std::uint8_t b : bytes) plan.seed = (plan.seed ^ b) * 1099511628211u;
    }
    if (seconds) length = static_cast<sim::Nanos>(*seconds * sim::ns_per_s);
    for (std::size_t k = 1; k <= checkpoints; ++k) {
      // Counting from 1 and multiplying before dividing puts the last checkpoint exactly at the
      // end: 5 ms in 3 parts gives 1666666, 3333333 and 5000000 ns.
      setup.checkpoints.push_back(length * k / checkpoints);
    }
    bool differs = false;
    for (const emu_diff::Result& r : emu_diff::compare_all(setup, plan, &figures)) {
      if (r.difference.empty()) {
        std::printf("same: %s\n", r.name.c_str());
      } else {
        std::printf("DIFFERENT: %s: %s\n", r.name.c_str(), r.difference.c_str());
        differs = true;
      }
    }
    // An image counts once however many of its comparisons differ, and the remaining images still
    // run.
    if (differs) {
      status = 1;
      ++differing;
    }
  }
  // Covers loading, generating and printing as well as the runs, since the clock started before
  // the loop.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (figures_line) {
    std::printf(
        "figures: %zu image%s, %zu runs, %zu checkpoints, %.3f device s, %.2f wall s, %llu of "
        "%llu instructions skipped, %zu with a difference\n",
        subjects.size(), subjects.size() == 1 ? "" : "s", figures.runs, figures.checkpoints,
        figures.device_seconds, wall, static_cast<unsigned long long>(figures.skipped),
        static_cast<unsigned long long>(figures.instructions), differing);
  }
  return status;
}
