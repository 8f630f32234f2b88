// emu-diff: runs one image on the emulated board in the ways that must agree (busy waits
// skipped or every instruction run; one run_until per checkpoint or many slices; with
// breakpoints and watchpoints or none) and prints the first difference of each comparison.
//
//   emu-diff [OPTIONS] IMAGE.elf
//   emu-diff [OPTIONS] --seed N           a generated image (--print shows its code)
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
#include "sim/options.h"

namespace {

constexpr const char* usage =
    "usage: emu-diff [OPTIONS] (IMAGE.elf | --seed N | --input FILE)\n"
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
    "  --shape NAME         with --seed: the generated image's first wait is of this shape\n"
    "  --save FILE          write the generated image's choice bytes to FILE (a corpus entry)\n"
    "  --print              print the generated image's code as assembler source\n"
    "  --figures            print one line of figures: runs, checkpoints, device and wall "
    "seconds\n";

[[noreturn]] void bad(const std::string& what) {
  std::fprintf(stderr, "emu-diff: %s\n%s", what.c_str(), usage);
  std::exit(2);
}

double number(const char* option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0)) {
    bad(std::string(option) + " takes a number not below 0, not '" + text + "'");
  }
  return v;
}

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
  std::string image_path, input_path, save_path;
  std::optional<std::uint64_t> seed;
  std::optional<double> seconds, every_until;
  std::optional<emu_diff::Shape> shape;
  std::size_t checkpoints = 8, random = 40;
  double slice_ms = 0;
  bool it_slices = true, print = false, figures_line = false;
  emu_diff::Setup setup;
  emu_diff::Plan plan;
  std::vector<std::string> breaks;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) bad(a + " needs a value");
      return argv[++i];
    };
    if (a == "--seconds") {
      seconds = number("--seconds", value());
    } else if (a == "--checkpoints") {
      checkpoints = static_cast<std::size_t>(number("--checkpoints", value()));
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
      setup.rx_flood = number("--rx-flood", value());
      if (setup.rx_flood > 1) bad("--rx-flood takes a share from 0 to 1");
    } else if (a == "--fault") {
      std::string error;
      const auto w = sim::parse_fault_window(value(), error);
      if (!w) bad("--fault: " + error);
      setup.faults.push_back(*w);
    } else if (a == "--break") {
      breaks.emplace_back(value());
    } else if (a == "--watch") {
      const char* text = value();
      char* end = nullptr;
      const unsigned long w = std::strtoul(text, &end, 16);
      if (end == text || *end != '\0')
        bad(std::string("--watch takes a hex address, not '") + text + "'");
      plan.watchpoints.push_back({emu::WatchKind::write, static_cast<std::uint32_t>(w), 4});
    } else if (a == "--seed") {
      seed = static_cast<std::uint64_t>(number("--seed", value()));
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
    } else if (image_path.empty()) {
      image_path = a;
    } else {
      bad("one image only ('" + image_path + "' and '" + a + "')");
    }
  }
  if ((image_path.empty() ? 0 : 1) + (seed ? 1 : 0) + (input_path.empty() ? 0 : 1) != 1) {
    bad("expected one of an image file, --seed N and --input FILE");
  }

  sim::Nanos length = 2 * sim::ns_per_s;
  if (!image_path.empty()) {
    std::string error;
    auto image = emu::load_elf(image_path, error);
    if (!image) {
      std::fprintf(stderr, "emu-diff: %s\n", error.c_str());
      return 2;
    }
    setup.image = std::move(*image);
    for (const std::string& b : breaks) {
      const auto address = symbol_address(setup.image, b);
      if (!address) bad("--break: no symbol '" + b + "' in " + image_path);
      plan.breakpoints.push_back(*address);
    }
  } else {
    std::vector<std::uint8_t> bytes;
    if (seed) {
      bytes = shape ? emu_diff::shape_bytes(*shape, *seed) : emu_diff::seed_bytes(*seed);
    } else {
      std::ifstream in(input_path, std::ios::binary);
      if (!in) bad("cannot read '" + input_path + "'");
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!save_path.empty()) {
      std::ofstream out(save_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "emu-diff: cannot write '%s'\n", save_path.c_str());
        return 2;
      }
    }
    emu_diff::Generated g = emu_diff::generate(bytes.data(), bytes.size());
    std::printf("image: %s\n", g.description.c_str());
    if (print) std::fputs(g.text.c_str(), stdout);
    setup.image = std::move(g.image);
    setup.faults.insert(setup.faults.end(), g.faults.begin(), g.faults.end());
    if (setup.rx_flood == 0) setup.rx_flood = g.rx_flood;
    length = g.run_ns;
    plan.heads = g.heads;
    plan.breakpoints = g.breakpoints;
    if (plan.breakpoints.size() > emu::DebugAccess::max_breakpoints) {
      plan.breakpoints.resize(emu::DebugAccess::max_breakpoints);
    }
    if (!g.variables.empty())
      plan.watchpoints.push_back({emu::WatchKind::write, g.variables[1], 4});
    plan.seed = seed.value_or(bytes.size());
  }
  if (seconds) length = static_cast<sim::Nanos>(*seconds * sim::ns_per_s);
  if (length == 0) bad("--seconds must be above 0");
  for (std::size_t k = 1; k <= checkpoints; ++k)
    setup.checkpoints.push_back(length * k / checkpoints);
  plan.fixed_slice = static_cast<sim::Nanos>(slice_ms * sim::ns_per_ms);
  plan.random_slices = random;
  plan.it_slices = it_slices;
  if (every_until) plan.skip_off_end = static_cast<sim::Nanos>(*every_until * sim::ns_per_s);

  emu_diff::Figures figures;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<emu_diff::Result> results = emu_diff::compare_all(setup, plan, &figures);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  for (const emu_diff::Result& r : results) {
    if (r.difference.empty()) {
      std::printf("same: %s\n", r.name.c_str());
    } else {
      std::printf("DIFFERENT: %s: %s\n", r.name.c_str(), r.difference.c_str());
      status = 1;
    }
  }
  if (figures_line) {
    std::printf(
        "figures: %zu runs, %zu checkpoints, %.3f device s, %.2f wall s, %llu of %llu "
        "instructions skipped\n",
        figures.runs, figures.checkpoints, figures.device_seconds, wall,
        static_cast<unsigned long long>(figures.skipped),
        static_cast<unsigned long long>(figures.instructions));
  }
  return status;
}
