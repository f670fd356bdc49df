#!/usr/bin/env bash
# Static estimate of the kernels' hot loops with llvm-mca (Debian's llvm-14 package):
#   bench/mca.sh [build-dir]     (default: build-perf in the source tree, built Release)
# For each loop it prints the instructions, the µops per iteration, llvm-mca's simulated cycles
# per iteration and its pressure on the vector ports 0, 1 and 5.
# The AVX2 loops use the Alder Lake model (256-bit ALU on ports 0, 1 and 5, as on this core).
# LLVM 14 models Sapphire Rapids with the Skylake-server table, which also issues 512-bit ALU
# µops on port 1; the real core has only ports 0 and 5 at 512 bits, so for AVX-512 the script
# also prints (p0 + p1 + p5) / 2, the port bound on two ports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-perf}
mca=${LLVM_MCA:-llvm-mca-14}

# loop <archive> <function name part> <cpu> <ports>
loop() {
  local body
  body=$(objdump -d --no-show-raw-insn -C "$1" | python3 -c '
import re, sys
fn = sys.argv[1]
funcs = re.split(r"\n(?=[0-9a-f]+ <)", sys.stdin.read())
body = next(f for f in funcs if fn in f.split("\n")[0])
ins = [(int(m.group(1), 16), m.group(2)) for m in
       (re.match(r"\s*([0-9a-f]+):\s+(.*)", l) for l in body.split("\n")[1:]) if m]
best = None
for i, (a, t) in enumerate(ins):
    m = re.match(r"j\w+\s+([0-9a-f]+)", t)
    if m and int(m.group(1), 16) < a:
        lo = next(k for k, (b, _) in enumerate(ins) if b == int(m.group(1), 16))
        if best is None or i - lo > best[1] - best[0]:
            best = (lo, i)
for a, t in ins[best[0]:best[1]]:
    print(re.sub(r"<[^>]*>", "", re.sub(r"\s*#.*", "", t)).strip())
' "$2")
  local out
  out=$(echo "$body" | "$mca" -mtriple=x86_64 -mcpu="$3" -iterations=100 2>/dev/null)
  echo "$out" | python3 -c '
import re, sys
name, ports, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = sys.stdin.read()
cyc = int(re.search(r"Total Cycles:\s+(\d+)", t).group(1)) / 100
uops = int(re.search(r"Total uOps:\s+(\d+)", t).group(1)) / 100
lines = t.split("\n")
i = next(k for k, l in enumerate(lines) if l.startswith("Resource pressure per iteration"))
p = [0.0 if v == "-" else float(v) for v in lines[i + 2].split()]
p0, p1, p5 = p[2], p[3], p[7]
two = f", (p0+p1+p5)/2 {(p0 + p1 + p5) / 2:.0f}" if ports == "2" else ""
print(f"{name:28s} {n:5d} instr {uops:7.0f} uops  simulated {cyc:6.0f} cycles  p0 {p0:.0f} p1 {p1:.0f} p5 {p5:.0f}{two}")
' "$2" "$4" "$(echo "$body" | wc -l)"
}

echo "AVX-512 ($build/src/mine512/libmine512.a, -mcpu=sapphirerapids), per loop iteration:"
for f in partial_rounds_2 'full_rounds<2>' 'partial_rounds<1>'; do
  loop "$build/src/mine512/libmine512.a" "$f" sapphirerapids 2
done
echo "AVX2 ($build/src/mine256/libmine256.a, -mcpu=alderlake), per loop iteration:"
for f in partial_rounds_2 'full_rounds<2>' 'partial_rounds<1>'; do
  loop "$build/src/mine256/libmine256.a" "$f" alderlake 3
done
