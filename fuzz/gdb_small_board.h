// A board for the debugger server's fuzz targets: the registers and 64 bytes of RAM, and how
// often it was set running.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gdbserver/target.h"

namespace fuzzing {

// A board for the commands: the registers and 64 bytes of RAM, and whether it was set running.
class SmallBoard : public gdb::Target {
 public:
  static constexpr std::uint32_t ram_at = 0x2000'0000;
  std::array<std::uint32_t, gdb::register_count> regs{};
  std::array<std::uint8_t, 64> ram{};
  unsigned resumes = 0;

  std::uint32_t read_register(int n) override { return regs.at(static_cast<std::size_t>(n)); }
  gdb::Refusal write_register(int n, std::uint32_t value) override {
    regs.at(static_cast<std::size_t>(n)) = value;
    return "";
  }
  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size,
                          std::string& why) override {
    const std::uint64_t first = address;
    if (first < ram_at || first >= ram_at + ram.size()) {
      why = "no RAM there";
      return 0;
    }
    const std::size_t n = std::min<std::uint64_t>(size, ram_at + ram.size() - first);
    std::memcpy(out, ram.data() + (first - ram_at), n);
    return n;
  }
  gdb::Refusal write_memory(std::uint32_t address, const std::uint8_t* data,
                            std::size_t size) override {
    const std::uint64_t first = address;
    if (first < ram_at || first + size > ram_at + ram.size()) return "no RAM there";
    std::memcpy(ram.data() + (first - ram_at), data, size);
    return "";
  }
  gdb::Refusal insert_breakpoint(std::uint32_t) override { return ""; }
  gdb::Refusal remove_breakpoint(std::uint32_t) override { return ""; }
  gdb::Refusal insert_watchpoint(gdb::WatchKind, std::uint32_t, std::uint32_t) override {
    return "";
  }
  gdb::Refusal remove_watchpoint(gdb::WatchKind, std::uint32_t, std::uint32_t) override {
    return "";
  }
  void remove_all_points() override {}
  void halt() override {}
  void resume(bool) override { ++resumes; }
  std::string monitor(std::string_view command) override {
    return "ran " + std::string(command) + "\n";
  }
};

}  // namespace fuzzing
