#!/usr/bin/env bash
# Prints the firmware image's flash and static RAM figures and its largest functions, and
# fails when the image exceeds its budgets. The figures come from the linker's output.
set -euo pipefail

readonly FLASH_BUDGET=8192  # bytes: code, constants, vector table and the .data image
readonly RAM_BUDGET=1024    # bytes: .data and .bss; the stack comes on top

usage() {
  cat <<'USAGE'
Usage: budgets.sh [--help] ELF
Prints the flash (text + data) and static RAM (data + bss) of the firmware image ELF, and its
largest functions. Exits 1 when flash exceeds 8192 bytes or static RAM 1024 bytes, or when
the image cannot be read; 2 for a usage error.
USAGE
}

if [[ $# -eq 1 && ($1 == --help || $1 == -h) ]]; then
  usage
  exit 0
fi
if [[ $# -ne 1 || $1 == -* ]]; then
  echo "budgets.sh: expected one argument, the firmware ELF (see --help)" >&2
  exit 2
fi
elf=$1
if [[ ! -f $elf ]]; then
  echo "budgets.sh: no firmware image at '$elf': build it first (make firmware)" >&2
  exit 1
fi

size=${SIZE:-arm-none-eabi-size}
objdump=${OBJDUMP:-arm-none-eabi-objdump}
nm=${NM:-arm-none-eabi-nm}

# Each allocated section: its size counts towards flash when the image carries its bytes
# (LOAD), and towards RAM when it lives in SRAM.
flash=0
ram=0
size_hex=""
while read -r line; do
  read -ra fields <<<"$line"
  if [[ ${fields[0]:-} =~ ^[0-9]+$ && ${#fields[@]} -ge 7 ]]; then
    size_hex=${fields[2]}
    vma=$((16#${fields[3]}))
  elif [[ -n $size_hex ]]; then
    if [[ $line == *ALLOC* ]]; then
      [[ $line == *LOAD* ]] && flash=$((flash + 16#$size_hex))
      ((vma >= 0x20000000 && vma < 0x20010000)) && ram=$((ram + 16#$size_hex))
    fi
    size_hex=""
  fi
done < <("$objdump" -h "$elf")

echo "firmware image: $elf"
"$size" -B "$elf" | sed 's/^/  /'
printf '  flash (text + data):     %5d of %d bytes\n' "$flash" "$FLASH_BUDGET"
printf '  static RAM (data + bss): %5d of %d bytes\n' "$ram" "$RAM_BUDGET"
echo "  largest functions (bytes):"
"$nm" --print-size --size-sort --demangle "$elf" | grep -E '^\S+ \S+ [tTwW] ' |
  awk '!seen[$1]++' | tail -n 10 | tac |
  while read -r _ bytes _ name; do printf '    %5d  %s\n' $((16#$bytes)) "$name"; done

status=0
if ((flash > FLASH_BUDGET)); then
  echo "budgets.sh: flash $flash bytes exceeds its budget of $FLASH_BUDGET" >&2
  status=1
fi
if ((ram > RAM_BUDGET)); then
  echo "budgets.sh: static RAM $ram bytes exceeds its budget of $RAM_BUDGET" >&2
  status=1
fi
exit $status
