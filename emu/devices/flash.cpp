// The flash interface: the access control register, and programming and erasing the flash and
// the option bytes through the keys, the control and address registers and the status flags.
#include "devices/flash.h"

#include <algorithm>
#include <cstring>

namespace emu {

using namespace flash_reg;

namespace {

// The option bytes as the chip leaves the factory: RDP 0xA5 (no read protection), USER and
// the data bytes 0xFF, no write protection; each byte followed by its complement.
constexpr std::uint8_t factory_options[option_bytes_size] = {
    0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

constexpr std::uint32_t acr_latency = 7, acr_hlfcya = 1u << 3, acr_prftbe = 1u << 4,
                        acr_prftbs = 1u << 5;
constexpr Field acr_fields[] = {{"LATENCY", acr_latency},
                                {"HLFCYA", acr_hlfcya},
                                {"PRFTBE", acr_prftbe},
                                {"PRFTBS", acr_prftbs}};
constexpr Field sr_fields[] = {
    {"BSY", sr_bsy}, {"PGERR", sr_pgerr}, {"WRPRTERR", sr_wrprterr}, {"EOP", sr_eop}};
constexpr Field cr_fields[] = {{"PG", cr_pg},       {"PER", cr_per},       {"MER", cr_mer},
                               {"OPTPG", cr_optpg}, {"OPTER", cr_opter},   {"STRT", cr_strt},
                               {"LOCK", cr_lock},   {"OPTWRE", cr_optwre}, {"ERRIE", cr_errie},
                               {"EOPIE", cr_eopie}};

// KEYR and OPTKEYR read as 0; writes to OBR and WRPR are ignored (they load from the option
// bytes at reset).
constexpr auto table = make_table<0x24>({
    // PRFTBS follows PRFTBE: written, it is taken as it reads.
    reg(acr, "ACR", acr_latency | acr_hlfcya | acr_prftbe | acr_prftbs)
        .resets_to(acr_prftbe | acr_prftbs)
        .with_fields(acr_fields),
    reg(keyr, "KEYR", all_bits),
    reg(optkeyr, "OPTKEYR", all_bits),
    reg(sr, "SR", sr_pgerr | sr_wrprterr | sr_eop | sr_bsy).with_fields(sr_fields),
    reg(cr, "CR", cr_pg | cr_per | cr_mer | cr_optpg | cr_opter | cr_strt | cr_lock | cr_optwre)
        .resets_to(cr_lock)
        .with_fields(cr_fields),
    reg(ar, "AR", all_bits),
    reg(obr, "OBR", all_bits),
    reg(wrpr, "WRPR", all_bits),
});

}  // namespace

void factory_option_bytes(std::uint8_t* bytes) {
  std::memcpy(bytes, factory_options, option_bytes_size);
}

FlashInterface::FlashInterface(Machine& m) : Device(m, "FLASH", table.map()) {}

// A reset loads OBR and WRPR from the option bytes (OBR: USER in bits 9:2, Data0 17:10, Data1
// 25:18); a byte whose complement does not match reads as 0xFF and sets OPTERR.
void FlashInterface::reset() {
  acr_ = reset_value(acr);
  sr_ = 0;
  cr_ = reset_value(cr);
  ar_ = 0;
  key_step_ = optkey_step_ = 0;
  key_lockout_ = false;
  busy_end_ = never;
  const std::uint8_t* o = m_.option_bytes();
  bool mismatch = false;
  std::uint8_t b[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const bool ok = (o[2 * i] ^ o[2 * i + 1]) == 0xFF;
    mismatch = mismatch || !ok;
    b[i] = ok ? o[2 * i] : 0xFF;
  }
  obr_ = (mismatch ? 1u : 0u) | (b[0] != 0xA5 ? obr_rdprt : 0u) |
         static_cast<std::uint32_t>(b[1]) << 2 | static_cast<std::uint32_t>(b[2]) << 10 |
         static_cast<std::uint32_t>(b[3]) << 18;
  wrpr_ = static_cast<std::uint32_t>(b[4] | b[5] << 8 | b[6] << 16) |
          static_cast<std::uint32_t>(b[7]) << 24;
  m_.flash_latency = 0;
}

bool FlashInterface::page_protected(std::uint32_t page) const {
  // WRP bits 0 to 30 each keep two pages; bit 31 keeps pages 62 to 255.
  const std::uint32_t bit = page < 62 ? page / 2 : 31;
  return (wrpr_ >> bit & 1) == 0;
}

std::uint32_t FlashInterface::read(std::uint32_t o) {
  advance(m_.cycle());
  if (!readable(o)) return 0;
  switch (o) {
    case acr:
      return acr_;
    case sr:
      return sr_;
    case cr:
      return cr_;
    case ar:
      return ar_;
    case obr:
      return obr_;
    case wrpr:
      return wrpr_;
    default:
      return 0;  // KEYR, OPTKEYR: write-only
  }
}

void FlashInterface::write(std::uint32_t o, std::uint32_t v) {
  advance(m_.cycle());
  if (!accept(o, v)) return;
  switch (o) {
    case acr:
      if ((v & acr_latency) > 2) return finding("LATENCY above two wait states is reserved");
      acr_ = (v & ~acr_prftbs) | ((v & acr_prftbe) != 0 ? acr_prftbs : 0);
      m_.flash_latency = v & acr_latency;
      return;
    case keyr:
      // KEY1 then KEY2 unlocks; any other value locks the controller until the next reset.
      if (key_lockout_ || (cr_ & cr_lock) == 0) {
        key_lockout_ = true;
        cr_ |= cr_lock;
      } else if (key_step_ == 0 && v == key1) {
        key_step_ = 1;
      } else if (key_step_ == 1 && v == key2) {
        key_step_ = 0;
        cr_ &= ~cr_lock;
      } else {
        key_lockout_ = true;
      }
      return;
    case optkeyr:
      // The same keys, with the controller unlocked, set OPTWRE.
      if ((cr_ & cr_lock) != 0) return;
      if (optkey_step_ == 0 && v == key1) {
        optkey_step_ = 1;
      } else if (optkey_step_ == 1 && v == key2) {
        optkey_step_ = 0;
        cr_ |= cr_optwre;
      } else {
        optkey_step_ = 0;
      }
      return;
    case sr:
      sr_ &= ~(v & (sr_pgerr | sr_wrprterr | sr_eop));  // written 1 clears
      return;
    case cr: {
      if ((cr_ & cr_lock) != 0) return;  // locked: not writable
      if ((sr_ & sr_bsy) != 0) return;   // an operation under way keeps its bits
      // OPTWRE is set only by the keys; LOCK only cleared by them.
      cr_ = (v & ~(cr_optwre | cr_strt)) | (cr_ & v & cr_optwre);
      if ((v & cr_strt) == 0) return;
      if ((v & cr_per) != 0) {
        const std::uint32_t page = (ar_ - flash_base) / flash_page_size;
        if (ar_ - flash_base >= flash_size) return;  // an address outside flash erases nothing
        if (page_protected(page)) {
          sr_ |= sr_wrprterr;
          return;
        }
        erase(flash_base + page * flash_page_size, flash_page_size);
      } else if ((v & cr_mer) != 0) {
        if (wrpr_ != 0xFFFF'FFFFu) {
          sr_ |= sr_wrprterr;
          return;
        }
        erase(flash_base, flash_size);
      } else if ((v & cr_opter) != 0) {
        if ((cr_ & cr_optwre) == 0) return;
        std::memset(m_.option_bytes(), 0xFF, option_bytes_size);
        start(flash_erase_ns);
        return;
      } else {
        return;
      }
      cr_ |= cr_strt;
      return;
    }
    case ar:
      ar_ = v;
      return;
    default:
      return;  // OBR, WRPR: read-only
  }
}

void FlashInterface::erase(std::uint32_t address, std::uint32_t size) {
  std::memset(m_.flash_bytes() + (address - flash_base), 0xFF, size);
  m_.code_changed(address, size);
  start(flash_erase_ns);
}

void FlashInterface::start(sim::Nanos ns) {
  sr_ |= sr_bsy;
  busy_ns_ = ns;
  busy_end_ = m_.cycle_at(m_.now_ns() + ns);
  m_.schedule(busy_end_);
}

void FlashInterface::advance(std::uint64_t cycle) {
  if (busy_end_ > cycle) return;
  busy_end_ = never;
  sr_ = (sr_ & ~sr_bsy) | sr_eop;
  cr_ &= ~cr_strt;
}

sim::Nanos FlashInterface::finish() {
  if (busy_end_ == never) return 0;
  busy_end_ = never;
  sr_ = (sr_ & ~sr_bsy) | sr_eop;
  cr_ &= ~cr_strt;
  return busy_ns_;
}

bool FlashInterface::store16(std::uint32_t address, std::uint16_t value) {
  advance(m_.cycle());
  if ((sr_ & sr_bsy) != 0) finish();  // the store waits for the operation before it
  if ((cr_ & cr_pg) != 0 && address - flash_base < flash_size) {
    const std::uint32_t offset = address - flash_base;
    std::uint8_t* p = m_.flash_bytes() + offset;
    const std::uint16_t old = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    if (page_protected(offset / flash_page_size)) {
      sr_ |= sr_wrprterr;
      return true;
    }
    // A location not erased takes only 0x0000.
    if (old != 0xFFFF && value != 0) {
      sr_ |= sr_pgerr;
      return true;
    }
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    m_.code_changed(address, 2);
    start(flash_program_ns);
    return true;
  }
  if ((cr_ & cr_optpg) != 0 && (cr_ & cr_optwre) != 0 &&
      address - option_bytes_base < option_bytes_size) {
    // The low byte is programmed; the chip writes its complement beside it.
    std::uint8_t* p = m_.option_bytes() + (address - option_bytes_base);
    if (p[0] != 0xFF || p[1] != 0xFF) {
      sr_ |= sr_pgerr;
      return true;
    }
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(~value);
    start(flash_program_ns);
    return true;
  }
  return false;
}

std::unique_ptr<Device> make_flash_interface(Machine& m) {
  return std::make_unique<FlashInterface>(m);
}
std::span<const Register> flash_registers() { return table.registers; }

}  // namespace emu
