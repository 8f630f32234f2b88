// Fuzz target: the emulated board must run a generated image of busy waits the same in every
// way: with the waits skipped and with every instruction run, in one run_until per checkpoint
// and cut into slices (at random, inside IT blocks, just past loop heads), and with
// breakpoints and a watchpoint set. The input is the generator's choice bytes; a difference
// aborts with the image's settings and the first difference of each comparison that failed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "compare.h"
#include "generator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  emu_diff::Generated g = emu_diff::generate(data, size);
  emu_diff::Setup setup;
  setup.image = std::move(g.image);
  setup.rx_flood = g.rx_flood;
  setup.faults = g.faults;
  constexpr int checkpoints = 4;
  for (int k = 1; k <= checkpoints; ++k) setup.checkpoints.push_back(g.run_ns * k / checkpoints);
  emu_diff::Plan plan;
  plan.random_slices = 16;
  plan.heads = g.heads;
  plan.breakpoints = g.breakpoints;
  if (plan.breakpoints.size() > 16) plan.breakpoints.resize(16);
  plan.watchpoints.push_back({emu::WatchKind::write, g.variables.at(1), 4});
  plan.seed = size;
  bool differs = false;
  for (const emu_diff::Result& r : emu_diff::compare_all(setup, plan)) {
    if (r.difference.empty()) continue;
    if (!differs) std::fprintf(stderr, "emu_diff_fuzz: image: %s\n", g.description.c_str());
    std::fprintf(stderr, "emu_diff_fuzz: %s: %s\n", r.name.c_str(), r.difference.c_str());
    differs = true;
  }
  if (differs) std::abort();
  return 0;
}
