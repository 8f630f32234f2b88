// A target without a CPU: registers, a small RAM and the points set, all recorded.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdbserver/target.h"

// Answers the gdb::Target interface from plain public members, so that a test can preset the state
// and look at it afterwards. Nothing executes: resume() only clears halted, which stays so until
// halt(). An empty Refusal means the request was done, any other text says why not. Run control,
// clearing all points and monitor commands are logged in calls in order; register, memory and
// single-point requests are not, and show only in the members they change.
class FakeTarget : public gdb::Target {
 public:
  static constexpr std::uint32_t ram_base = 0x2000'0000;
  std::array<std::uint32_t, gdb::register_count> regs{};
  std::array<std::uint8_t, 256> ram{};
  std::set<std::uint32_t> breakpoints;
  std::set<std::tuple<gdb::WatchKind, std::uint32_t, std::uint32_t>> watchpoints;
  bool halted = false;
  std::vector<std::string> calls;  // halt, resume, step, clear, monitor TEXT

  FakeTarget() {
    // The low part keeps values distinct where the top digit repeats: register 1 holds 0x10000001,
    // register 17 0x10000011.
    for (int n = 0; n < gdb::register_count; ++n) regs[n] = 0x1000'0000u * (n % 16) + n;
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i);
  }

  std::uint32_t read_register(int n) override { return regs.at(n); }
  gdb::Refusal write_register(int n, std::uint32_t value) override {
    regs.at(n) = value;
    return "";
  }
  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size,
                          std::string& why) override {
    if (address < ram_base || address - ram_base >= ram.size()) {
      why = "no RAM at that address";
      return 0;
    }
    // A read across the end is cut short: 16 bytes asked at 0x200000F8 give 8, and why is left
    // alone.
    const std::size_t n = std::min<std::size_t>(size, ram.size() - (address - ram_base));
    std::memcpy(out, ram.data() + (address - ram_base), n);
    return n;
  }
  gdb::Refusal write_memory(std::uint32_t address, const std::uint8_t* data,
                            std::size_t size) override {
    // Unlike a read, a write is all or nothing: 16 bytes at 0x200000F8 are refused and none is
    // stored.
    if (address < ram_base || address - ram_base + size > ram.size()) return "no RAM there";
    std::memcpy(ram.data() + (address - ram_base), data, size);
    return "";
  }
  gdb::Refusal insert_breakpoint(std::uint32_t address) override {
    breakpoints.insert(address);
    return "";
  }
  gdb::Refusal remove_breakpoint(std::uint32_t address) override {
    // The set holds an address once, so after two inserts a second removal is refused.
    return breakpoints.erase(address) == 1 ? "" : "none set there";
  }
  gdb::Refusal insert_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                 std::uint32_t size) override {
    if (address < ram_base) return "RAM only";
    watchpoints.insert({kind, address, size});
    return "";
  }
  gdb::Refusal remove_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                 std::uint32_t size) override {
    return watchpoints.erase({kind, address, size}) == 1 ? "" : "none set there";
  }
  void remove_all_points() override {
    breakpoints.clear();
    watchpoints.clear();
    calls.push_back("clear");
  }
  void halt() override {
    halted = true;
    calls.push_back("halt");
  }
  void resume(bool step) override {
    halted = false;
    calls.push_back(step ? "step" : "resume");
  }
  std::string monitor(std::string_view command) override {
    calls.push_back("monitor " + std::string(command));
    return "did " + std::string(command) + "\n";
  }
};
