// The image generator: a vector table, a start that sets up the counters and peripherals the
// waits need, a main loop of waits, and the SysTick and USART1 handlers.
#include "generator.h"

#include <random>

#include "thumb.h"

namespace emu_diff {
namespace {

// Addresses of the registers the images use.
constexpr std::uint32_t demcr = 0xE000'EDFC;
constexpr std::uint32_t dwt_ctrl = 0xE000'1000;
constexpr std::uint32_t dwt_cyccnt = 0xE000'1004;
constexpr std::uint32_t syst_csr = 0xE000'E010;
constexpr std::uint32_t shpr3 = 0xE000'ED20;
constexpr std::uint32_t nvic_iser1 = 0xE000'E104;
constexpr std::uint32_t rcc_apb2enr = 0x4002'1018;
constexpr std::uint32_t gpiob_idr = 0x4001'0C08;
constexpr std::uint32_t usart1 = 0x4001'3800;  // SR, DR at 4, BRR at 8, CR1 at 12

// The image's variables, at the start of SRAM (r4 holds the base throughout main).
constexpr std::uint32_t vars = 0x2000'0000;
constexpr unsigned v_ticks = 0, v_flag = 4, v_overlap = 8, v_result = 16, v_counter = 20,
                   v_scratch = 24, v_received = 28, v_late = 32;
// Where a loop walks a pointer through SRAM.
constexpr std::uint32_t walk = 0x2000'1000;

constexpr std::uint32_t flash = 0x0800'0000;
constexpr int vectors = 16 + 60;
constexpr int usart1_vector = 16 + 37;

// Fixed positions of the settings in the choice bytes; the rest are read in order after.
enum Pos : std::size_t {
  p_length,
  p_flood,
  p_fault,
  p_fault_from,
  p_fault_to,
  p_trcena,
  p_cyccntena,
  p_cyccnt_start,
  p_systick,
  p_reload,
  p_clksource,
  p_tickint,
  p_priority,
  p_usart,
  p_handler_flag,
  p_handler_wait,
  p_blocks,
  p_first_shape,
  p_dynamic = p_first_shape + 8,
};

constexpr unsigned max_blocks = 6;

class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  unsigned at(std::size_t pos, unsigned n) const { return pos < size_ ? data_[pos] % n : 0; }
  unsigned pick(unsigned n) {
    const unsigned v = at(next_, n);
    ++next_;
    return v;
  }
  bool chance(unsigned one_in) { return pick(one_in) == 0; }
  std::uint32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | pick(256);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = p_dynamic;
};

struct Settings {
  bool trcena, cyccntena, systick, core_clock, tickint, usart, gpiob, handler_flag;
  // 0 none, 1 a cycle-counter wait, 2 a transmitter wait, 3 the cycle counter started and
  // stopped (TRCENA) on alternate ticks and read
  int handler_wait;
  std::uint32_t reload, cyccnt_start;
  std::uint8_t systick_priority;
  bool counting() const { return trcena && cyccntena; }
};

constexpr const char* shape_names[] = {
    "cycle-counter", "count-flag", "ticks",        "flag",       "wrap-counter", "overlap",
    "it-block",      "push-pop",   "stack-counts", "gpio-input", "usart-tx",     "stopped-counter"};
static_assert(sizeof shape_names / sizeof *shape_names == static_cast<int>(Shape::count));

// Builds the code of one image.
class Builder {
 public:
  Builder(Choices& c, const Settings& s, Generated& g)
      : c_(c), s_(s), g_(g), a_(flash + vectors * 4) {}

  void start() {
    a_.mov32(4, vars);
    a_.movs(1, 0);
    for (unsigned o = 0; o <= v_late; o += 4) a_.str(Thumb::Size::word, 1, 4, o);
    // The clocks of GPIOB and USART1 (and GPIOA for its pins).
    if (s_.gpiob || s_.usart) {
      a_.mov32(0, rcc_apb2enr);
      a_.mov32(1, (s_.gpiob ? 1u << 3 : 0) | (s_.usart ? 1u << 14 | 1u << 2 : 0));
      a_.str(Thumb::Size::word, 1, 0, 0);
    }
    if (s_.usart) {
      a_.mov32(0, usart1);
      a_.movs(1, 69);  // 115 942 baud from 8 MHz
      a_.str(Thumb::Size::word, 1, 0, 8);
      a_.mov32(1, 1u << 13 | 1u << 5 | 1u << 3 | 1u << 2);  // UE, RXNEIE, TE, RE
      a_.str(Thumb::Size::word, 1, 0, 12);
      a_.mov32(0, nvic_iser1);
      a_.movs(1, 1u << (37 - 32));
      a_.str(Thumb::Size::word, 1, 0, 0);
    }
    a_.mov32(0, demcr);
    a_.mov32(1, s_.trcena ? 1u << 24 : 0);
    a_.str(Thumb::Size::word, 1, 0, 0);
    a_.mov32(0, dwt_cyccnt);
    a_.mov32(1, s_.cyccnt_start);
    a_.str(Thumb::Size::word, 1, 0, 0);
    a_.mov32(0, dwt_ctrl);
    a_.movs(1, s_.cyccntena ? 1 : 0);
    a_.str(Thumb::Size::word, 1, 0, 0);
    if (s_.systick) {
      a_.mov32(0, shpr3);
      a_.mov32(1, static_cast<std::uint32_t>(s_.systick_priority) << 24);
      a_.str(Thumb::Size::word, 1, 0, 0);
      a_.mov32(0, syst_csr);
      a_.mov32(1, s_.reload);
      a_.str(Thumb::Size::word, 1, 0, 4);
      a_.movs(1, 0);
      a_.str(Thumb::Size::word, 1, 0, 8);
      a_.movs(1, 1 | (s_.tickint ? 2 : 0) | (s_.core_clock ? 4 : 0));
      a_.str(Thumb::Size::word, 1, 0, 0);
    }
  }

  // The main loop: the waits, again and again.
  void main_loop(const std::vector<Shape>& shapes) {
    const Thumb::Label top = a_.label();
    a_.place(top);
    for (const Shape s : shapes) {
      // 0: PRIMASK, 1: BASEPRI, else none; never around a wait for the handler.
      const bool for_handler = s == Shape::ticks || s == Shape::flag || s == Shape::stopped_counter;
      const int mask = for_handler ? 2 : static_cast<int>(c_.pick(6));
      if (mask == 0) a_.cpsid();
      if (mask == 1) {
        a_.movs(7, 0x40 + 0x10 * c_.pick(4));
        a_.msr_basepri(7);
      }
      wait(s);
      if (mask == 0) a_.cpsie();
      if (mask == 1) {
        a_.movs(7, 0);
        a_.msr_basepri(7);
      }
      a_.str(Thumb::Size::word, 2, 4, v_result);
      if (c_.chance(8)) a_.wfi();
    }
    a_.b(top);
  }

  void systick_handler() {
    g_.breakpoints.push_back(a_.here());
    a_.mov32(0, vars);
    a_.ldr(Thumb::Size::word, 1, 0, v_ticks);
    a_.adds(1, 1);
    a_.str(Thumb::Size::word, 1, 0, v_ticks);
    if (s_.handler_flag) {
      a_.movs(1, 1);
      a_.str(Thumb::Size::word, 1, 0, v_flag);
    }
    if (s_.handler_wait == 1 && s_.counting()) {
      // A short wait on the cycle counter in handler mode.
      a_.mov32(2, dwt_cyccnt);
      a_.ldr(Thumb::Size::word, 3, 2, 0);
      const Thumb::Label head = loop_head();
      a_.ldr(Thumb::Size::word, 1, 2, 0);
      a_.subs3(1, 1, 3);
      a_.cmp(1, 20 + c_.pick(200));
      a_.b(cc, head);
    } else if (s_.handler_wait == 3) {
      a_.mov32(2, demcr);
      a_.ldr(Thumb::Size::word, 3, 2, 0);
      a_.mov32(1, 1u << 24);
      a_.alu(Alu::eor, 3, 1);
      a_.str(Thumb::Size::word, 3, 2, 0);
      a_.mov32(2, dwt_cyccnt);
      a_.ldr(Thumb::Size::word, 3, 2, 0);
      a_.str(Thumb::Size::word, 3, 0, v_counter);
    } else if (s_.handler_wait == 2 && s_.usart) {
      a_.mov32(2, usart1);
      const Thumb::Label head = loop_head();
      a_.ldr(Thumb::Size::word, 1, 2, 0);
      a_.lsls(1, 1, 24);  // TXE
      a_.b(pl, head);
    }
    a_.bx_lr();
  }

  void usart_handler() {
    a_.mov32(0, usart1);
    a_.ldr(Thumb::Size::word, 1, 0, 4);  // DR: clears RXNE
    a_.mov32(2, vars);
    a_.ldr(Thumb::Size::word, 3, 2, v_received);
    a_.adds(3, 1);
    a_.str(Thumb::Size::word, 3, 2, v_received);
    a_.bx_lr();
  }

  void idle_handler() {
    const Thumb::Label self = a_.label();
    a_.place(self);
    a_.b(self);
  }

  Thumb& code() { return a_; }

 private:
  Thumb::Label loop_head() {
    const Thumb::Label head = a_.label();
    a_.place(head);
    g_.heads.push_back(a_.here());
    return head;
  }

  // Work inside a loop on the registers in regs (of r2, r3, r7) that changes nothing the
  // wait depends on.
  void fillers(unsigned regs) {
    const int n = static_cast<int>(c_.pick(3));
    for (int i = 0; i < n; ++i) {
      int pool[3], k = 0;
      for (const int r : {2, 3, 7}) {
        if (regs >> r & 1) pool[k++] = r;
      }
      if (k == 0) return;
      const int r = pool[c_.pick(static_cast<unsigned>(k))];
      const int other = pool[c_.pick(static_cast<unsigned>(k))];
      if (c_.chance(3)) g_.breakpoints.push_back(a_.here());
      switch (c_.pick(9)) {
        case 0:
          a_.adds(r, 1 + c_.pick(8));
          break;
        case 1:
          a_.subs(r, 1 + c_.pick(8));
          break;
        case 2:
          a_.movs(r, c_.pick(256));
          break;
        case 3:
          a_.alu(Alu::eor, r, other);
          break;
        case 4:
          a_.adds3(r, r, other);
          break;
        case 5:
          a_.str(Thumb::Size::word, r, 4, v_scratch);
          break;
        case 6:
          a_.ldr(Thumb::Size::word, r, 4, v_scratch);
          break;
        case 7:
          a_.nop();
          break;
        default:
          a_.lsls(r, other, 1 + c_.pick(31));
          break;
      }
    }
  }

  // The cycle counter's address in r0 and a start in r5 (a fresh read).
  void counter_start() {
    a_.mov32(0, dwt_cyccnt);
    a_.ldr(Thumb::Size::word, 5, 0, 0);
  }

  // The end of a wait on elapsed cycles: r1 the counter read at the loop's top.
  void elapsed_exit(Thumb::Label head) {
    a_.subs3(1, 1, 5);
    a_.alu(Alu::cmp, 1, 6);
    a_.b(c_.chance(2) ? cc : ls, head);
  }

  void bound() { a_.mov32(6, 40 + c_.pick(3000)); }

  // A wait for a bit of the register at r0 to read 1: shifted left by shift into the sign.
  void bit_wait(unsigned shift) {
    const Thumb::Label head = loop_head();
    a_.ldr(Thumb::Size::word, 1, 0, 0);
    fillers(1u << 2 | 1u << 3 | 1u << 7);
    a_.lsls(1, 1, shift);
    a_.b(pl, head);
  }

  void wait(Shape shape) {
    g_.shapes.push_back(shape);
    switch (shape) {
      case Shape::cycle_counter: {
        counter_start();
        bound();
        // A pointer that walks through SRAM by its access's size each iteration.
        const bool pointer = c_.chance(3);
        const auto size = static_cast<Thumb::Size>(c_.pick(3));
        if (pointer) a_.mov32(7, walk + 4 * c_.pick(64));
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        // Each counter value read kept in SRAM (the last one stays).
        if (c_.chance(2)) a_.str(Thumb::Size::word, 1, 4, v_late);
        if (pointer) {
          if (c_.chance(2)) {
            a_.str(size, 3, 7, 0);
          } else {
            a_.ldr(size, 2, 7, 0);
          }
          a_.adds(7, size == Thumb::Size::word ? 4 : size == Thumb::Size::half ? 2 : 1);
        }
        fillers(1u << 2 | 1u << 3 | (pointer ? 0 : 1u << 7));
        elapsed_exit(head);
        break;
      }
      case Shape::count_flag:
        a_.mov32(0, syst_csr);
        bit_wait(15);  // COUNTFLAG
        break;
      case Shape::ticks:
      case Shape::stopped_counter: {
        a_.ldr(Thumb::Size::word, 5, 4, v_ticks);
        a_.adds(5, 1 + c_.pick(3));
        a_.mov32(0, dwt_cyccnt);
        const Thumb::Label head = loop_head();
        // The counter, counting or not, read first or between the test and the branch.
        const bool read_late = c_.chance(2);
        if (!read_late) a_.ldr(Thumb::Size::word, 3, 0, 0);
        a_.ldr(Thumb::Size::word, 1, 4, v_ticks);
        fillers(1u << 2 | 1u << 7);
        a_.alu(Alu::cmp, 1, 5);
        if (read_late) a_.ldr(Thumb::Size::word, 3, 0, 0);
        a_.b(c_.chance(2) ? ne : cc, head);
        a_.str(Thumb::Size::word, 3, 4, v_counter);
        if (shape == Shape::stopped_counter) {
          // The counter starts (TRCENA), is read, and stops again: it counts from its last
          // access while it was stopped.
          a_.mov32(1, demcr);
          a_.mov32(2, 1u << 24);
          a_.str(Thumb::Size::word, 2, 1, 0);
          a_.ldr(Thumb::Size::word, 3, 0, 0);
          a_.str(Thumb::Size::word, 3, 4, v_counter);
          a_.movs(2, 0);
          a_.str(Thumb::Size::word, 2, 1, 0);
        }
        break;
      }
      case Shape::flag: {
        a_.movs(1, 0);
        a_.str(Thumb::Size::word, 1, 4, v_flag);
        a_.mov32(0, dwt_cyccnt);
        const Thumb::Label head = loop_head();
        const Thumb::Label done = a_.label();
        a_.ldr(Thumb::Size::word, 3, 0, 0);
        a_.ldr(Thumb::Size::word, 1, 4, v_flag);
        fillers(1u << 2 | 1u << 7);
        if (c_.chance(2)) {
          a_.cbz(1, done, true);
          a_.b(head);
          a_.place(done);
        } else {
          // Around the other way: CBZ back to a branch to the head.
          const Thumb::Label again = a_.label();
          a_.cbz(1, again, false);
          a_.b(done);
          a_.place(again);
          a_.b(head);
          a_.place(done);
        }
        break;
      }
      case Shape::wrap_counter: {
        // r2 starts a little before 0, 2^31 or 2^32 and the loop ends as it crosses.
        const unsigned m = 5 + c_.pick(2000);
        const int kind = static_cast<int>(c_.pick(4));
        std::uint32_t start = 0;
        if (kind == 0) start = m;                 // down to zero: BNE
        if (kind == 1) start = 0x8000'0000u - m;  // up into the sign: BPL
        if (kind == 2) start = 0xFFFF'FFFFu - m;  // up past 2^32: BCC
        if (kind == 3) start = 0x8000'0000u + m;  // down past 2^31: BVC
        a_.mov32(2, start);
        a_.mov32(0, s_.counting() && c_.chance(2) ? dwt_cyccnt : s_.gpiob ? gpiob_idr : dwt_cyccnt);
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        fillers(1u << 3 | 1u << 7);
        if (kind == 0 || kind == 3) {
          a_.subs(2, 1);
        } else {
          a_.adds(2, 1);
        }
        a_.b(kind == 0 ? ne : kind == 1 ? pl : kind == 2 ? cc : vc, head);
        break;
      }
      case Shape::overlap: {
        counter_start();
        bound();
        a_.mov32(2, c_.word());
        a_.mov32(3, c_.word());
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        if (c_.chance(2)) a_.adds(2, 1 + c_.pick(4));
        const unsigned off = c_.pick(4);
        // A word, then a halfword or byte over part of it (or the other way round).
        const bool word_first = !c_.chance(4);
        const bool half = c_.chance(2);
        auto narrow = [&] {
          if (half) {
            a_.str(Thumb::Size::half, 3, 4, v_overlap + (off & 2));
          } else {
            a_.str(Thumb::Size::byte, 3, 4, v_overlap + off);
          }
        };
        if (!word_first) narrow();
        a_.str(Thumb::Size::word, 2, 4, v_overlap);
        if (word_first) narrow();
        if (c_.chance(2)) a_.adds(3, 1);
        elapsed_exit(head);
        break;
      }
      case Shape::it_block: {
        counter_start();
        bound();
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        a_.subs3(1, 1, 5);
        a_.alu(Alu::cmp, 1, 6);
        static constexpr const char* rests[] = {"", "t", "e", "te", "et", "tt", "tee"};
        const char* rest = rests[c_.pick(7)];
        a_.it(c_.chance(2) ? cc : hi, rest);
        const std::size_t n = 1 + std::string(rest).size();
        for (std::size_t i = 0; i < n; ++i) {
          g_.breakpoints.push_back(a_.here());
          if (c_.chance(2)) {
            a_.adds(c_.chance(2) ? 2 : 3, 1 + c_.pick(3));
          } else {
            a_.movs(7, c_.pick(256));
          }
        }
        a_.alu(Alu::cmp, 1, 6);
        a_.b(cc, head);
        break;
      }
      case Shape::push_pop: {
        counter_start();
        bound();
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        const bool with_lr = c_.chance(2);
        a_.push(1u << 2 | 1u << 3, with_lr);
        if (c_.chance(2)) a_.ldr_sp(7, 0);
        a_.adds(2, 1);
        a_.pop(1u << 2 | 1u << 3, false);
        if (with_lr) {
          // The saved LR comes back into r7.
          a_.pop(1u << 7, false);
        }
        elapsed_exit(head);
        break;
      }
      case Shape::stack_counts: {
        // The start, the bound and the elapsed time on the stack, as -O0 code keeps them.
        a_.sub_sp(16);
        counter_start();
        a_.str_sp(5, 0);
        bound();
        a_.str_sp(6, 4);
        const Thumb::Label head = loop_head();
        a_.ldr(Thumb::Size::word, 1, 0, 0);
        if (c_.chance(2)) {
          // A constant stored and read back.
          a_.movs(2, c_.pick(256));
          a_.str_sp(2, 8);
          a_.ldr_sp(2, 8);
        }
        a_.ldr_sp(3, 0);
        a_.subs3(1, 1, 3);
        a_.str_sp(1, 12);
        a_.ldr_sp(1, 12);
        a_.ldr_sp(3, 4);
        a_.alu(Alu::cmp, 1, 3);
        a_.b(cc, head);
        a_.ldr_sp(2, 8);
        a_.add_sp(16);
        break;
      }
      case Shape::gpio_input:
        // SDA (PB11) read low: wait for it to be let go.
        a_.mov32(0, gpiob_idr);
        bit_wait(20);
        break;
      case Shape::usart_tx:
        a_.mov32(0, usart1);
        a_.movs(1, 'A' + c_.pick(26));
        a_.str(Thumb::Size::word, 1, 0, 4);
        bit_wait(c_.chance(2) ? 25 : 24);  // TC or TXE
        break;
      case Shape::count:
        break;
    }
  }

  Choices& c_;
  const Settings& s_;
  Generated& g_;
  Thumb a_;
};

void word(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> 8 * i));
}

}  // namespace

const char* shape_name(Shape s) {
  return s < Shape::count ? shape_names[static_cast<int>(s)] : "?";
}

Generated generate(const std::uint8_t* data, std::size_t size) {
  Choices c(data, size);
  Generated g;
  Settings s{};
  g.run_ns = (2 + c.at(p_length, 4)) * sim::ns_per_ms;
  static constexpr double floods[] = {0, 0, 0, 0.5, 1};
  g.rx_flood = floods[c.at(p_flood, 5)];
  s.trcena = c.at(p_trcena, 5) != 0;
  s.cyccntena = c.at(p_cyccntena, 5) != 0;
  switch (c.at(p_cyccnt_start, 4)) {
    case 1:
      s.cyccnt_start = 0xFFFF'FFFFu - 64 * c.at(p_cyccnt_start + 1, 200);
      break;
    case 2:
      s.cyccnt_start = 0x7FFF'FFFFu - 64 * c.at(p_cyccnt_start + 1, 200);
      break;
    default:
      s.cyccnt_start = 0;
  }
  s.systick = c.at(p_systick, 5) != 0;
  static constexpr std::uint32_t reloads[] = {99, 499, 999, 2999, 7999};
  s.reload = reloads[c.at(p_reload, 5)];
  s.core_clock = c.at(p_clksource, 3) != 0;
  s.tickint = c.at(p_tickint, 5) != 0;
  s.systick_priority = static_cast<std::uint8_t>(0x80 * c.at(p_priority, 2));
  s.usart = c.at(p_usart, 3) == 0;
  s.handler_flag = c.at(p_handler_flag, 3) != 0;
  s.handler_wait = static_cast<int>(c.at(p_handler_wait, 8) % 4);

  std::vector<Shape> shapes;
  const unsigned blocks = 1 + c.at(p_blocks, max_blocks);
  for (unsigned i = 0; i < blocks; ++i) {
    shapes.push_back(
        static_cast<Shape>(c.at(p_first_shape + i, static_cast<unsigned>(Shape::count))));
  }
  // What the shapes need.
  bool needs_stuck = false;
  for (const Shape sh : shapes) {
    switch (sh) {
      case Shape::count_flag:
        s.systick = true;
        break;
      case Shape::ticks:
      case Shape::flag:
        s.systick = s.tickint = s.handler_flag = true;
        break;
      case Shape::stopped_counter:
        s.systick = s.tickint = true;
        s.cyccntena = true;
        s.trcena = false;
        break;
      case Shape::gpio_input:
        s.gpiob = true;
        needs_stuck = true;
        break;
      case Shape::usart_tx:
        s.usart = true;
        break;
      default:
        break;
    }
  }
  // A wait on a counter that does not count would never end: those wait on ticks instead.
  if (!s.counting()) {
    s.systick = s.tickint = true;
    for (Shape& sh : shapes) {
      if (sh == Shape::cycle_counter || sh == Shape::overlap || sh == Shape::it_block ||
          sh == Shape::push_pop || sh == Shape::stack_counts) {
        sh = Shape::ticks;
      }
    }
  }
  const unsigned fault = c.at(p_fault, 3);
  if (needs_stuck || fault == 1) {
    const sim::Nanos from = (c.at(p_fault_from, 8) + 1) * g.run_ns / 16;
    const sim::Nanos to = from + (c.at(p_fault_to, 8) + 1) * g.run_ns / 16;
    g.faults.push_back({sim::FaultKind::stuck_sda, from, to});
  }

  Builder b(c, s, g);
  Thumb& a = b.code();
  const std::uint32_t reset = a.here();
  b.start();
  b.main_loop(shapes);
  const std::uint32_t systick = a.here();
  b.systick_handler();
  const std::uint32_t usart = a.here();
  b.usart_handler();
  const std::uint32_t idle = a.here();
  b.idle_handler();
  a.finish();

  std::vector<std::uint8_t> image;
  word(image, 0x2001'0000);
  for (int v = 1; v < vectors; ++v) {
    const std::uint32_t target = v == 1               ? reset
                                 : v == 15            ? systick
                                 : v == usart1_vector ? usart
                                                      : idle;
    word(image, target | 1);
  }
  g.code_address = a.here() - static_cast<std::uint32_t>(a.bytes().size());
  g.code = a.bytes();
  g.text = a.text();
  image.insert(image.end(), g.code.begin(), g.code.end());
  emu::Segment seg;
  seg.address = seg.run_address = flash;
  seg.mem_size = static_cast<std::uint32_t>(image.size());
  seg.bytes = std::move(image);
  g.image.segments.push_back(std::move(seg));
  g.image.symbols.push_back({"reset", reset | 1, 0, true});
  g.image.symbols.push_back({"systick", systick | 1, 0, true});
  for (unsigned o = 0; o <= v_late; o += 4) g.variables.push_back(vars + o);

  g.description = "flood " + std::to_string(g.rx_flood).substr(0, 3) + (s.trcena ? " trcena" : "") +
                  (s.cyccntena ? " cyccntena" : "") +
                  (s.systick ? " systick/" + std::to_string(s.reload + 1) : "") +
                  (s.tickint ? " tickint" : "") + (s.usart ? " usart1" : "") +
                  (g.faults.empty() ? "" : " stuck-sda") +
                  (s.handler_wait == 3 ? " tick-toggles-trcena" : "") + ", waits:";
  for (const Shape sh : g.shapes) g.description += std::string(" ") + shape_name(sh);
  return g;
}

std::vector<std::uint8_t> seed_bytes(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> out(256);
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::vector<std::uint8_t> shape_bytes(Shape s, std::uint64_t seed) {
  std::vector<std::uint8_t> out = seed_bytes(seed);
  out[p_blocks] = 0;  // this wait alone
  out[p_first_shape] = static_cast<std::uint8_t>(s);
  if (s == Shape::gpio_input) {
    out[p_fault_from] = 1;  // from a sixteenth of the run
    out[p_fault_to] = 3;
  }
  if (s == Shape::stopped_counter) out[p_handler_wait] = 3;  // ticks start and stop it
  if (s != Shape::stopped_counter) {
    out[p_trcena] = 1;  // the counter counts
    out[p_cyccntena] = 1;
  }
  return out;
}

}  // namespace emu_diff
