#!/usr/bin/env bash
# hardening-test.sh EXECUTABLE C_COMPILER: Debian's hardening-check on the executable, and what
# that check cannot see for itself.
set -euo pipefail
exe="$1"
cc="$2"
# In a file, read by grep: held in a shell variable and handed over twice, the tens of MiB cost
# the shell many times objdump's own time, and a busy machine several minutes.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
disassembly="$work/disassembly"
objdump -d --no-show-raw-insn -M intel "$exe" >"$disassembly"

options=()
# The linker marks an executable for control-flow protection only when every object in it is
# marked, the C library's start files too; Debian 12's (glibc 2.36) are not, so no executable
# built there is. The code of our own is built for it all the same: functions open with endbr64.
crt="$("$cc" -print-file-name=Scrt1.o)"
if ! readelf -n "$crt" | grep 'x86 feature: IBT, SHSTK' >/dev/null; then
  echo "hardening-test: $crt has no control-flow protection mark, so neither can the executable"
  options+=(--nocfprotection)
  if ! grep -A1 -E '^[0-9a-f]+ <main>:$' "$disassembly" | grep -E '\sendbr64$' >/dev/null; then
    echo "hardening-test: main does not open with endbr64: built without -fcf-protection" >&2
    exit 1
  fi
fi
# Branch protection (-mbranch-protection: BTI and PAC) is AArch64's alone; hardening-check 2.25
# (Debian 13) asks every executable for its mark, which no flag gives one built for another
# processor. Older ones know no such check and no option to leave it out.
machine="$(readelf -h "$exe" | sed -n 's/^ *Machine: *//p')"
usage="$(hardening-check --help 2>&1 || true)"
if [ "$machine" != AArch64 ] && [[ "$usage" == *--nobranchprotection* ]]; then
  echo "hardening-test: branch protection is for AArch64; this executable is for $machine"
  options+=(--nobranchprotection)
fi
hardening-check "${options[@]}" "$exe"

# hardening-check knows only the stack-clash probes around variable-sized allocations (the code
# has none); a large frame is probed a page at a time: sub rsp,0x1000 then or [rsp],0x0.
if ! grep -A1 -E '\ssub +rsp,0x1000$' "$disassembly" | grep -E '\sor +QWORD PTR \[rsp\],0x0$' >/dev/null; then
  echo "hardening-test: no stack-clash probes: built without -fstack-clash-protection" >&2
  exit 1
fi
echo "hardening-test: stack-clash probes found"
