// A small Thumb-2 assembler for generated test programs: each instruction is encoded
// directly and also written as GNU assembler text (with its width given), so that a test can
// check the encodings against the cross assembler. Only the forms the generator uses exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu_diff {

enum Cond : std::uint8_t { eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le, al };

// Register-register data processing of the 16-bit form (flags set outside IT blocks).
enum class Alu : std::uint8_t { and_, eor, adc, sbc, tst, cmp, cmn, orr, bic, mvn };

class Thumb {
 public:
  using Label = int;
  Label label();               // a new label, not yet placed
  void place(Label l);         // here
  std::uint32_t here() const;  // the address of the next instruction
  explicit Thumb(std::uint32_t origin) : origin_(origin) {}

  // 16-bit forms; r0-r7 unless said. Inside an IT block each takes its slot's condition and
  // the data-processing ones do not set flags.
  void movs(int rd, unsigned imm8);
  void cmp(int rn, unsigned imm8);
  void adds(int rd, unsigned imm8);
  void subs(int rd, unsigned imm8);
  void adds3(int rd, int rn, int rm);
  void subs3(int rd, int rn, int rm);
  void lsls(int rd, int rm, unsigned imm5);  // 1 to 31
  void lsrs(int rd, int rm, unsigned imm5);  // 1 to 32
  void alu(Alu op, int rdn, int rm);
  void mov(int rd, int rm);  // any registers but pc
  enum class Size : std::uint8_t { word, half, byte };
  void ldr(Size s, int rt, int rn, unsigned offset);  // offset a multiple of the size, < 32 x size
  void str(Size s, int rt, int rn, unsigned offset);
  void ldr_sp(int rt, unsigned offset);  // multiple of 4, < 1024
  void str_sp(int rt, unsigned offset);
  void sub_sp(unsigned bytes);  // multiple of 4, < 512
  void add_sp(unsigned bytes);
  void push(unsigned regs, bool lr);  // regs: bit n for rn, r0-r7
  void pop(unsigned regs, bool pc);
  void b(Label l);
  void b(Cond c, Label l);
  void cbz(int rn, Label l, bool nonzero);  // forward only
  // it(c, "te"): IT with then/else for the second to fourth instructions.
  void it(Cond c, const char* rest = "");
  void nop();
  void wfi();
  void cpsid();
  void cpsie();
  void bx_lr();
  // 32-bit forms.
  void movw(int rd, std::uint16_t imm);
  void movt(int rd, std::uint16_t imm);
  void mov32(int rd, std::uint32_t value);  // movw, and movt when the top half is not 0
  void msr_basepri(int rn);
  void msr_primask(int rn);
  void bl(Label l);

  // Resolves the branches. Throws std::logic_error for a label never placed or out of reach.
  void finish();
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The program as GNU assembler source (unified syntax, Thumb), labels as L<n>.
  const std::string& text() const { return text_; }

 private:
  enum class Fix : std::uint8_t { b, bcond, cbz, bl };
  struct Fixup {
    Fix kind;
    std::size_t at;
    Label target;
  };
  void half(unsigned h);
  void imm8_form(unsigned op, const char* name, bool flags, int rd, unsigned imm8);
  void emit(unsigned h, const std::string& text);  // 16-bit, advancing the IT block
  void emit32(unsigned hi, unsigned lo, const std::string& text);
  std::string mnemonic(const char* base, bool flags) const;  // condition and S as they apply
  void line(const std::string& text);

  std::uint32_t origin_;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
  std::vector<long> labels_;  // offset, -1 until placed
  std::vector<Fixup> fixups_;
  // The IT block in progress: conditions of the instructions still to come.
  std::vector<Cond> it_;
};

const char* cond_name(Cond c);

}  // namespace emu_diff
