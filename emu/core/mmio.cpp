// Address decoding: peripheral and system register accesses routed to the models, narrow
// accesses split or merged, and accesses to unmapped memory reported.
#include <cstdio>

#include "core/machine.h"

namespace emu {

// Each range test subtracts the base in unsigned arithmetic, so an address below the base wraps to
// a huge number and one comparison covers both ends. When nothing matches, offset keeps the value
// the caller gave it.
Device* Machine::decode(std::uint32_t address, std::uint32_t& offset) {
  if (address - scs_base < 0x1000) {
    offset = address - scs_base;
    return scs_;
  }
  if (address - dwt_base < 0x1000) {
    offset = address - dwt_base;
    return dwt_;
  }
  // An address 0x1404 above peripheral_base gives slot 5 and offset 4. An address inside the slot
  // range is settled here, even if its entry is null; map_ is searched just for addresses outside
  // it.
  if (const std::uint32_t slot = (address - peripheral_base) / 0x400; slot < block_slots) {
    offset = address % 0x400;
    return blocks_[slot];
  }
  for (const auto& [base, d] : map_) {
    if (address - base < 0x400) {
      offset = address - base;
      return d;
    }
  }
  return nullptr;
}

// Describes whatever access_ holds, so the entry points below fill access_ before they stop the
// run.
std::string Machine::where() const {
  char text[160];
  const char* reg =
      access_.device != nullptr ? access_.device->register_name(access_.offset & ~3u) : "";
  if (access_.write) {
    std::snprintf(text, sizeof text, "%u-byte write of 0x%08X to 0x%08X (%s %s) at PC 0x%08X",
                  access_.size, access_.value, access_.address,
                  access_.device != nullptr ? access_.device->name() : "no model", reg, pc_);
  } else {
    std::snprintf(text, sizeof text, "%u-byte read of 0x%08X (%s %s) at PC 0x%08X", access_.size,
                  access_.address, access_.device != nullptr ? access_.device->name() : "no model",
                  reg, pc_);
  }
  return text;
}

void Machine::on_access(uc_mem_type type, std::uint32_t address, unsigned size,
                        std::int64_t value) {
  // For a size that is a power of two, size - 1 masks the low address bits: a 4-byte access at an
  // address ending in 2 leaves 2 and is refused.
  if ((address & (size - 1)) == 0) return;
  access_ =
      Access{address, static_cast<std::uint32_t>(value), size, type == UC_MEM_WRITE, nullptr, 0};
  access_.device = decode(address, access_.offset);
  // The engine would go on with aligned pieces; the chip's registers take no such access.
  stop_finding("unaligned access: device registers take only accesses aligned to their size");
}

std::uint64_t Machine::mmio_read(std::uint32_t address, unsigned size) {
  if (status_ != Status::running) return 0;  // the rest of an access already refused
  access_ = Access{address, 0, size, false, nullptr, 0};
  std::uint32_t offset = 0;
  Device* d = decode(address, offset);
  access_.device = d;
  access_.offset = offset;
  if (d == nullptr) {
    stop_finding("no model covers this address");
    return 0;
  }
  if (!d->clocked) {
    stop_finding("the peripheral's clock is off");
    return 0;
  }
  return read_device(d, offset, address, size);
}

// For callers that have decoded the address already. The null and clock checks of mmio_read are
// not repeated, so d must be a device that may be read.
std::uint64_t Machine::read_decoded(Device* d, std::uint32_t offset, std::uint32_t address,
                                    unsigned size) {
  if (status_ != Status::running) return 0;
  access_ = Access{address, 0, size, false, d, offset};
  return read_device(d, offset, address, size);
}

std::uint64_t Machine::read_device(Device* d, std::uint32_t offset, std::uint32_t address,
                                   unsigned size) {
  if (d->pure_read(offset & ~3u)) {
    skipper_.spin_read(address);
  } else {
    skipper_.forget_spin();
  }
  const std::uint32_t word = d->read(offset & ~3u);
  // Models are read in whole words and the wanted bytes shifted down: one byte at offset 6 reads
  // the word at 4, shifts by 16 and masks with 0xFF.
  const unsigned shift = (offset & 3u) * 8;
  // The test for 4 keeps an 8-byte size from shifting by 64 bits, which is undefined.
  const std::uint64_t mask = size >= 4 ? 0xFFFF'FFFFull : (1ull << (size * 8)) - 1;
  return (word >> shift) & mask;
}

void Machine::mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  if (status_ != Status::running) return;
  access_ = Access{address, static_cast<std::uint32_t>(value), size, true, nullptr, 0};
  skipper_.forget_spin();
  std::uint32_t offset = 0;
  Device* d = decode(address, offset);
  access_.device = d;
  access_.offset = offset;
  if (d == nullptr) {
    stop_finding("no model covers this address");
    return;
  }
  if (!d->clocked) {
    stop_finding("the peripheral's clock is off");
    return;
  }
  std::uint32_t word = static_cast<std::uint32_t>(value);
  if (size < 4) {
    const unsigned shift = (offset & 3u) * 8;
    if (d->narrow_writes(offset & ~3u)) {
      // The register is read, the addressed bytes replaced and the whole word written back: byte
      // 0xAB at offset 5 has shift 8 and mask 0xFF00, so 0xAB00 is merged in and the other three
      // bytes keep what the read gave.
      const std::uint32_t mask = ((1u << (size * 8)) - 1) << shift;
      word = (d->read(offset & ~3u) & ~mask) | ((word << shift) & mask);
      if (status_ != Status::running) return;  // the register to merge into was refused
    } else if (size == 2 && shift == 0) {
      word &= 0xFFFF;  // the upper half of these registers is reserved
    } else {
      stop_finding("byte writes to this register are not modelled");
      return;
    }
  }
  d->write(offset & ~3u, word);
}

bool Machine::on_invalid(uc_mem_type type, std::uint64_t address, int size, std::int64_t value) {
  const auto a = static_cast<std::uint32_t>(address);
  access_ = Access{a,
                   static_cast<std::uint32_t>(value),
                   static_cast<unsigned>(size),
                   type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT,
                   nullptr,
                   0};
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      if (in_system_memory(a)) {
        stop_fetch(a, "the boot loader's code is not modelled");
        break;
      }
      cfsr |= 1u << 0;  // IACCVIOL
      // Bit 30 of HFSR is FORCED: a configurable fault that became a HardFault.
      hfsr |= 1u << 30;
      stop_fault("instruction fetch from " + hex(a) + ", where there is no code");
      break;
    case UC_MEM_WRITE_PROT:
      stop_finding("flash is not writable");
      break;
    default:
      stop_finding("no model covers this address");
      break;
  }
  // False tells Unicorn that the access was not repaired, so emulation ends instead of trying it
  // again.
  return false;
}

}  // namespace emu
