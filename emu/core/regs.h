// The core's registers as the machine and the skipper hand them over, and the pending
// exceptions as a set of bits.
#pragma once

#include <array>
#include <cstdint>

#include "emu/memory_map.h"

namespace emu {

// r0-r12, SP, LR and the xPSR.
inline constexpr int core_reg_count = 16;
using Regs = std::array<std::uint32_t, core_reg_count>;
inline constexpr int reg_sp = 13;
inline constexpr int reg_lr = 14;
inline constexpr int reg_psr = 15;  // in Regs; the interpreter keeps the flags apart
inline constexpr std::uint32_t psr_flags = 0xF800'0000u;

// The pending exceptions, a bit each.
inline constexpr int pending_words = (exception_count + 63) / 64;
using PendingBits = std::array<std::uint64_t, pending_words>;

}  // namespace emu
