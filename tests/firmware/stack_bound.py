#!/usr/bin/env python3
"""Proves a bound on the firmware's stack from its build outputs, and checks it against a budget.

The bound is the deepest call chain from reset, plus, for each interrupt priority level that can
preempt the levels below it, an exception frame and the deepest chain of that level's handlers.
Each function's frame is what its code pushes and subtracts from SP (from the disassembly of the
image, so that the C library's functions count too), and never less than the compiler's own
figure (-fstack-usage, the .su files beside the objects). Calls are the image's direct branches
to other functions; every indirect call is resolved from data in the image (the table below says
how) or the bound is refused, as it is for recursion and for a stack frame of dynamic size.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

BUDGET = 1024  # bytes, the goal for the worst case

# Eight stacked registers, and the word that may align the frame to eight bytes.
EXCEPTION_FRAME = 8 * 4 + 4

# Interrupt priorities as the firmware sets them: init() puts every exception and interrupt at
# the lowest level (15); enabling I2C2 raises its event and error interrupts to 0. Handlers of
# one level cannot preempt each other, so each level adds its deepest handler once.
LEVELS = [
    ("priority 15", ["SysTick_Handler", "USART1_IRQHandler"]),
    ("priority 0", ["I2C2_EV_IRQHandler", "I2C2_ER_IRQHandler"]),
]
# Every other vector: the fault entry moves SP back to the top of SRAM, then runs the fault path,
# which never returns. Its depth is counted from the top on its own.
FRESH_STACK = "fault_entry"
RESET = "Reset_Handler"


def fail(message):
    print(f"stack_bound.py: {message}", file=sys.stderr)
    sys.exit(1)


# ---- the ELF file -------------------------------------------------------------------------------


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            fail(f"{path} is not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", d, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 46)
        self.sections = []
        for i in range(shnum):
            name, typ, _, addr, offset, size, link = struct.unpack_from(
                "<IIIIIII", d, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=typ, addr=addr, offset=offset, size=size,
                                      link=link))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self.string(names["offset"], s["name"])
        self.symbols = []
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s["link"]]
            for at in range(s["offset"], s["offset"] + s["size"], 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", d, at)
                self.symbols.append(dict(name=self.string(strtab["offset"], name), value=value,
                                         size=size, type=info & 0xF, shndx=shndx))

    def string(self, table, at):
        end = self.data.index(b"\0", table + at)
        return self.data[table + at:end].decode()

    def symbol(self, name):
        for s in self.symbols:
            if s["name"] == name:
                return s
        fail(f"the image has no symbol {name}")

    def words(self, address, size):
        """The 32-bit words stored at address (in a section with contents)."""
        for s in self.sections:
            if s["type"] != 8 and s["addr"] <= address and address + size <= s["addr"] + s["size"]:
                at = s["offset"] + address - s["addr"]
                return list(struct.unpack_from(f"<{size // 4}I", self.data, at))
        fail(f"no section holds 0x{address:08x}")


# ---- functions, frames and calls from the disassembly ---------------------------------------


def register_count(operands):
    regs = operands[operands.index("{") + 1:operands.index("}")]
    n = 0
    for part in regs.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b[1:]) - int(a[1:]) + 1
        else:
            n += 1
    return n


class Function:
    def __init__(self, name, start, size):
        self.name = name
        self.names = {name}  # with its aliases
        self.start = start
        self.size = size
        self.frame = 0
        self.su = None
        self.calls = set()     # function start addresses
        self.indirect = []     # addresses of indirect calls


def read_functions(elf, objdump):
    funcs = {}
    for s in elf.symbols:
        if s["type"] == 2 and s["size"] > 0:  # STT_FUNC
            start = s["value"] & ~1
            f = funcs.setdefault(start, Function(s["name"], start, s["size"]))
            f.names.add(s["name"])
            if s["name"] == FRESH_STACK:
                f.name = s["name"]  # the name its aliases stand for
    starts = sorted(funcs)

    def containing(address):
        lo, hi = 0, len(starts)
        while lo < hi:
            mid = (lo + hi) // 2
            if starts[mid] <= address:
                lo = mid + 1
            else:
                hi = mid
        if lo == 0:
            return None
        f = funcs[starts[lo - 1]]
        return f if address < f.start + f.size else None

    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf.path], check=True,
                          capture_output=True, text=True).stdout
    insn = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
    for line in text.splitlines():
        m = insn.match(line)
        if not m:
            continue
        address = int(m.group(1), 16)
        f = containing(address)
        if f is None:
            continue  # constants placed among the code
        mnemonic, operands = m.group(2), m.group(3).split("@")[0].split(";")[0].strip()
        base = re.sub(r"\.(w|n)$", "", mnemonic)
        if base == "push" or (base in ("stmdb", "stmfd") and operands.startswith("sp!")):
            f.frame += 4 * register_count(operands)
        elif base in ("sub", "subw") and re.match(r"^sp, (sp, )?#\d+$", operands):
            f.frame += int(operands.rsplit("#", 1)[1])
        elif base == "str" and re.search(r"\[sp, #-\d+\]!$", operands):
            f.frame += int(re.search(r"#-(\d+)", operands).group(1))
        elif base.startswith("vpush") or base.startswith("vstmdb"):
            fail(f"{f.name}: floating-point registers pushed, which this board has none of")
        elif base in ("sub", "subw") and operands.startswith("sp,"):
            fail(f"{f.name}: a stack frame of dynamic size ({mnemonic} {operands})")
        elif base in ("blx", "bx") and re.match(r"^r\d+$|^ip$", operands):
            f.indirect.append(address)
        elif base == "mov" and operands.startswith("pc,"):
            f.indirect.append(address)
        elif re.match(r"^(bl|blx|b|b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le))$", base):
            t = re.match(r"^([0-9a-f]+)\b", operands)
            if not t:
                continue
            target = containing(int(t.group(1), 16))
            if target is None:
                fail(f"{f.name}: a branch to 0x{t.group(1)}, which is in no function")
            if target is not f:
                f.calls.add(target.start)
    return funcs


# ---- the compiler's figures ---------------------------------------------------------------------


def strip_templates(name):
    out, depth = [], 0
    for ch in name:
        if ch == "<":
            depth += 1
        elif ch == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def plain_name(name):
    """'void board::{anonymous}::f<T>(int) const' -> 'board::{anonymous}::f'."""
    name = name.replace("(anonymous namespace)", "{anonymous}")
    name = re.sub(r" \[(with|clone) [^]]*\]", "", name)
    name = strip_templates(name)
    name = name.split("(", 1)[0]
    return name.split(" ")[-1]


def read_stack_usage(build_dir):
    figures = {}
    dynamic = []
    for root, _, files in os.walk(build_dir):
        for file in files:
            if not file.endswith(".su"):
                continue
            with open(os.path.join(root, file)) as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) != 3:
                        continue
                    where, size, kind = fields
                    function = where.split(":", 3)[-1]
                    if "dynamic" in kind and "bounded" not in kind:
                        dynamic.append(function)
                    key = plain_name(function)
                    figures[key] = max(figures.get(key, 0), int(size))
    return figures, dynamic


def demangle(names, cxxfilt):
    out = subprocess.run([cxxfilt], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


# ---- indirect calls -------------------------------------------------------------------------------


def function_words(elf, funcs, words):
    """The functions whose addresses (with the Thumb bit) appear among words."""
    return {w & ~1 for w in words if w & 1 and (w & ~1) in funcs}


def object_words(elf, predicate):
    words = []
    for s in elf.symbols:
        if s["type"] == 1 and s["size"] >= 4 and predicate(s["name"]):  # STT_OBJECT
            words += elf.words(s["value"], s["size"] - s["size"] % 4)
    return words


def resolve_indirect(elf, funcs):
    """Where each function's indirect calls can go, and how that was found."""
    by_name = {n: f for f in funcs.values() for n in f.names}
    vtables = function_words(elf, funcs, object_words(elf, lambda n: n.startswith("_ZTV")))
    ports = function_words(elf, funcs, object_words(elf, lambda n: "usart" in n and "port" in n))
    first = elf.symbol("__init_array_start")["value"]
    last = elf.symbol("__init_array_end")["value"]
    constructors = function_words(elf, funcs, elf.words(first, last - first) if last > first else [])
    library_output = {by_name[n].start for n in ("__ssputs_r", "__sfputs_r") if n in by_name}
    rules = [
        (lambda n: n.startswith("_ZN5Print"), vtables,
         "Print's members write through the virtual write(uint8_t): the overriders in the "
         "image's vtables"),
        (lambda n: n == "_ZN14HardwareSerial5beginEm", ports,
         "HardwareSerial::begin asks its port for the bus clock: the functions the USART port "
         "descriptors hold"),
        (lambda n: n == RESET, constructors, "Reset_Handler runs the static constructors: the "
         "entries between __init_array_start and __init_array_end"),
        (lambda n: n in ("_printf_common", "_printf_i"), library_output,
         "the C library's formatter writes through its output function: the library's output "
         "functions in the image"),
    ]
    notes = []
    for f in funcs.values():
        if not f.indirect:
            continue
        for matches, targets, why in rules:
            if matches(f.name):
                if not targets:
                    fail(f"{f.name}: its indirect calls resolve to nothing ({why})")
                f.calls |= targets
                if why not in notes:
                    notes.append(why)
                break
        else:
            fail(f"{f.name}: an indirect call at 0x{f.indirect[0]:08x} that no rule resolves")
    return notes


# ---- depth ----------------------------------------------------------------------------------------


def deepest(funcs, start):
    """The deepest chain from start: (bytes, [functions])."""
    memo = {}
    on_path = []

    def visit(address):
        if address in on_path:
            cycle = [funcs[a].name for a in on_path[on_path.index(address):]] + [funcs[address].name]
            fail("recursion: " + " > ".join(cycle))
        if address in memo:
            return memo[address]
        on_path.append(address)
        f = funcs[address]
        best = (0, [])
        for callee in sorted(f.calls):
            depth = visit(callee)
            if depth[0] > best[0]:
                best = depth
        on_path.pop()
        memo[address] = (f.frame + best[0], [address] + best[1])
        return memo[address]

    return visit(start)


def main():
    parser = argparse.ArgumentParser(
        description="Proves a bound on the firmware's stack depth from the image, its .su files "
        "and its call graph, and fails when it exceeds the budget or the stack the linker leaves.")
    parser.add_argument("elf", help="the firmware image (its build directory holds the .su files)")
    parser.add_argument("--budget", type=int, default=BUDGET, help="bytes (default %(default)s)")
    parser.add_argument("--functions", action="store_true",
                        help="also list every function's frame: the bound's, the .su file's and "
                        "the code's")
    args = parser.parse_args()
    if not os.path.isfile(args.elf):
        print(f"stack_bound.py: no firmware image at '{args.elf}': build it first (make firmware)",
              file=sys.stderr)
        sys.exit(1)

    objdump = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")
    cxxfilt = os.environ.get("CXXFILT", "arm-none-eabi-c++filt")
    elf = Elf(args.elf)
    elf.path = args.elf
    funcs = read_functions(elf, objdump)
    by_name = {n: f for f in funcs.values() for n in f.names}

    figures, dynamic = read_stack_usage(os.path.dirname(os.path.abspath(args.elf)))
    if not figures:
        fail("no .su files beside the image: build it with -fstack-usage")
    if dynamic:
        fail("stack frames of dynamic size: " + ", ".join(dynamic))
    names = demangle([f.name for f in funcs.values()], cxxfilt)
    for f in funcs.values():
        f.demangled = names[f.name]
        f.su = figures.get(plain_name(f.demangled))
        f.disassembled = f.frame
        if f.su is not None:
            f.frame = max(f.frame, f.su)
    notes = resolve_indirect(elf, funcs)

    # The vector table: every handler has a level, or starts a fresh stack.
    table = elf.symbol("vector_table")
    vectors = elf.words(table["value"], table["size"])
    levelled = {name for _, handlers in LEVELS for name in handlers}
    for number, word in enumerate(vectors[1:], start=1):
        f = funcs.get(word & ~1)
        if f is None:
            fail(f"vector {number} points to 0x{word:08x}, which is no function")
        if number == 1:
            if RESET not in f.names:
                fail(f"the reset vector runs {f.name}, not {RESET}")
        elif FRESH_STACK not in f.names and not f.names & levelled:
            fail(f"vector {number} runs {f.name}, which has no priority level here")

    if args.functions:
        print("frame  .su  code  function")
        for f in sorted(funcs.values(), key=lambda f: f.start):
            su = "-" if f.su is None else str(f.su)
            print(f"{f.frame:5d} {su:>4s} {f.disassembled:5d}  {f.demangled}")

    def chain(path):
        return " > ".join(plain_name(funcs[a].demangled) for a in path)

    thread_bytes, thread_path = deepest(funcs, by_name[RESET].start)
    bound = thread_bytes
    lines = [f"  thread:      {thread_bytes:4d}  {chain(thread_path)}"]
    for level, handlers in LEVELS:
        best = (0, [])
        for h in handlers:
            if h in by_name:
                best = max(best, deepest(funcs, by_name[h].start))
        if not best[1]:
            continue
        bound += EXCEPTION_FRAME + best[0]
        lines.append(f"  {level + ':':12s} {EXCEPTION_FRAME + best[0]:4d}  frame {EXCEPTION_FRAME}"
                     f" + {chain(best[1])}")
    fault_bytes, fault_path = deepest(funcs, by_name[FRESH_STACK].start)

    top = elf.symbol("_estack")["value"]
    ebss = elf.symbol("_ebss")["value"]
    space = top - ebss
    print(f"stack bound: {bound} bytes (budget {args.budget}; the linker leaves {space} bytes "
          "between .bss and the top of SRAM)")
    print("\n".join(lines))
    print(f"  fault path:  {fault_bytes:4d}  from the top of SRAM again: {chain(fault_path)}")
    print("  indirect calls resolved:")
    for note in notes:
        print(f"    {note}")

    status = 0
    if bound > args.budget:
        print(f"stack_bound.py: the bound of {bound} bytes exceeds its budget of {args.budget}",
              file=sys.stderr)
        status = 1
    if bound > space or fault_bytes > space:
        print(f"stack_bound.py: the bound of {max(bound, fault_bytes)} bytes exceeds the "
              f"{space} bytes the linker leaves for the stack", file=sys.stderr)
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
