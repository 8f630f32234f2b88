// The flash program and erase controller (FPEC): FLASH_ACR, KEYR, OPTKEYR, SR, CR, AR, OBR and
// WRPR over the chip's 512 KiB of flash and its option bytes.
#pragma once

#include <cstdint>

#include "core/machine.h"

namespace emu {

// Register offsets and bits, as the ROM boot loader model programs them.
namespace flash_reg {
inline constexpr std::uint32_t acr = 0x00, keyr = 0x04, optkeyr = 0x08, sr = 0x0C, cr = 0x10,
                               ar = 0x14, obr = 0x1C, wrpr = 0x20;
inline constexpr std::uint32_t key1 = 0x4567'0123, key2 = 0xCDEF'89AB;
inline constexpr std::uint32_t sr_bsy = 1u << 0, sr_pgerr = 1u << 2, sr_wrprterr = 1u << 4,
                               sr_eop = 1u << 5;
inline constexpr std::uint32_t cr_pg = 1u << 0, cr_per = 1u << 1, cr_mer = 1u << 2,
                               cr_optpg = 1u << 4, cr_opter = 1u << 5, cr_strt = 1u << 6,
                               cr_lock = 1u << 7, cr_optwre = 1u << 9, cr_errie = 1u << 10,
                               cr_eopie = 1u << 12;
inline constexpr std::uint32_t obr_rdprt = 1u << 1;
}  // namespace flash_reg

// Times from the data sheet's flash characteristics: a half-word takes 52.5 us (typical; 40 to
// 70), a page or mass erase 30 ms (the middle of 20 to 40).
inline constexpr sim::Nanos flash_program_ns = 52'500;
inline constexpr sim::Nanos flash_erase_ns = 30 * sim::ns_per_ms;

class FlashInterface final : public Device {
 public:
  explicit FlashInterface(Machine& m);

  void reset() override;
  std::uint32_t read(std::uint32_t o) override;
  void write(std::uint32_t o, std::uint32_t v) override;
  std::uint64_t next_event() const override { return busy_end_; }
  void advance(std::uint64_t cycle) override;

  // A half-word store into flash or the option bytes while PG or OPTPG is set: programs it
  // (BSY for the programming time) or sets PGERR or WRPRTERR. False: no programming was asked
  // for (PG and OPTPG clear), the store is the core's error.
  bool store16(std::uint32_t address, std::uint16_t value);
  // The operation under way runs to its end at once (a caller that waits for BSY to clear
  // without running the core); the device time it took.
  sim::Nanos finish();

  bool page_protected(std::uint32_t page) const;
  bool read_protected() const { return (obr_ & flash_reg::obr_rdprt) != 0; }

 private:
  void start(sim::Nanos ns);
  void erase(std::uint32_t address, std::uint32_t size);
  std::uint32_t acr_ = 0x30, sr_ = 0, cr_ = flash_reg::cr_lock, ar_ = 0, obr_ = 0, wrpr_ = 0;
  int key_step_ = 0, optkey_step_ = 0;
  bool key_lockout_ = false;
  std::uint64_t busy_end_ = never;
  sim::Nanos busy_ns_ = 0;
};

}  // namespace emu
