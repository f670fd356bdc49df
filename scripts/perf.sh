#!/usr/bin/env bash
# Reproduces the performance table of bench/PERFORMANCE.md and prints it as markdown:
#   1. builds Release (vzo_bench, vzo_clock_probe, ve-zud-odode, the test pool);
#   2. runs vzo_bench (scalar, AVX2, AVX-512: permutation and mining batch, one thread and
#      every processor busy), best of VZO_PERF_REPS repetitions, each already the best of
#      many short samples with the clock measured next to every sample;
#   3. runs `ve-zud-odode --force-path X bench 1 S` and `bench <nproc> S` for both paths,
#      reading the clock of every processor while all of them are busy;
#   4. runs `mine` on a job that finds nothing against the bundled test pool with the same
#      thread counts, and compares its hash rate with `bench` (skipped with VZO_PERF_MINE=0).
# The machine may be shared: every figure is a best of several, since interference only ever
# makes a run slower. Wall-clock rates with every processor busy also count the time that
# other jobs took from the miner; the cycles per nonce "on CPU" divide by the processor time
# that the miner's process actually received instead, and show the load average of the run.
#   VZO_PERF_BUILD    build directory (default: build-perf in the source tree)
#   VZO_PERF_JOBS     parallel build jobs (default 4)
#   VZO_PERF_REPS     repetitions of vzo_bench and of each bench/mine run (default 3)
#   VZO_PERF_SECONDS  duration of each `bench` run and of each `mine` statistics window (default 10)
#   VZO_PERF_MINE     1 to compare `mine` with `bench` (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VZO_PERF_BUILD:-$root/build-perf}
jobs=${VZO_PERF_JOBS:-4}
reps=${VZO_PERF_REPS:-3}
secs=${VZO_PERF_SECONDS:-10}
with_mine=${VZO_PERF_MINE:-1}
threads=$(nproc)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target vzo_bench vzo_clock_probe ve-zud-odode ve-zud-odode-test-pool >/dev/null
miner=$build/src/main/ve-zud-odode
probe=$build/bench/vzo_clock_probe

work=$(mktemp -d)
pool_pid=""
cleanup() {
  if [ -n "$pool_pid" ]; then kill "$pool_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "vzo_bench, $reps repetitions..." >&2
"$build/bench/vzo_bench" --benchmark_repetitions="$reps" --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json >/dev/null 2>&1

# bench_run <path> <threads> <tag>: one `bench` run; with every processor busy, the clock of
# every processor is probed in the middle of it.
bench_run() {
  local path=$1 n=$2 tag=$3
  /usr/bin/time -f "cpu %U %S" -o "$work/$tag.time" "$miner" --force-path "$path" bench "$n" "$secs" \
    >"$work/$tag.out" 2>&1 &
  local pid=$!
  sleep $((secs / 2 + 1))
  "$probe" >"$work/$tag.clock"
  cut -d' ' -f1 /proc/loadavg >"$work/$tag.load"
  wait "$pid"
}

for path in avx512 avx2; do
  for rep in $(seq "$reps"); do
    echo "bench $path 1 and $threads threads, run $rep..." >&2
    bench_run "$path" 1 "bench-$path-1-$rep"
    bench_run "$path" "$threads" "bench-$path-N-$rep"
  done
done

if [ "$with_mine" = 1 ]; then
  # The hardest targets there are: nothing passes the filter, so `mine` does the work of `bench`
  # plus its own bookkeeping, which is what the comparison measures.
  "$build/tools/test-pool/ve-zud-odode-test-pool" --port 0 --share-difficulty 18446744073709551615 \
    --block-difficulty 18446744073709551615 --rotate-ms 0 >"$work/pool.log" 2>&1 &
  pool_pid=$!
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^test pool listening on \(http:[^ ]*\)$/\1/p' "$work/pool.log")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "the test pool did not start:" >&2; cat "$work/pool.log" >&2; exit 1; }
  for path in avx512 avx2; do
    for n in 1 "$threads"; do
      tag=mine-$path-$([ "$n" = 1 ] && echo 1 || echo N)
      echo "mine $path $n threads..." >&2
      # reps statistics windows after a first one that includes the start-up.
      /usr/bin/time -f "cpu %U %S" -o "$work/$tag.time" \
        timeout -s INT $(((reps + 1) * secs + secs / 2)) "$miner" --force-path "$path" mine --pool "$url" \
        --address 5PerfUserAddressForTheLocalTestPool000000000000000 \
        --dev-address 5PerfDevAddressForTheLocalTestPool0000000000000000 \
        --threads "$n" --stats-every "$secs" >"$work/$tag.out" 2>&1 || true
    done
  done
fi

python3 - "$work" "$threads" "$reps" "$with_mine" <<'EOF'
import json, re, sys, glob, os
work, threads, reps, with_mine = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
FLOOR = {"avx512": (1400, 2811), "avx2": (2341, 4683)}
NAME = {"avx512": "AVX-512", "avx2": "AVX2"}

best = {}
for b in json.load(open(os.path.join(work, "bench.json")))["benchmarks"]:
    if b.get("run_type") != "iteration" or "error_occurred" in b:
        continue
    name = b["run_name"]
    for key in ("cyc/lane_perm", "cyc/nonce", "GHz"):
        if key in b:
            k = (name, key)
            v = b[key]
            best[k] = v if key == "GHz" else min(best.get(k, v), v)

def get(prefix, key):
    for (name, k), v in best.items():
        if name.startswith(prefix) and k == key:
            return v
    return None

def mt(prefix):
    for (name, k), v in best.items():
        if name.startswith(prefix) and "threads:" in name and k == "cyc/nonce":
            return v
    return None

def st(prefix):
    for (name, k), v in best.items():
        if name.startswith(prefix) and "threads:" not in name and k == "cyc/nonce":
            return v
    return None

def fmt(v, d=0):
    return "–" if v is None else f"{v:,.{d}f}"

print("### Kernels and mining batch (vzo_bench, best sample, clock measured in the same run)\n")
print("| path | cycles per lane-permutation | floor | ratio | cycles per nonce, 1 thread | floor | ratio "
      f"| cycles per nonce per thread, {threads} threads | all cores / 1 thread |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
sp = get("BM_ScalarPermute", "cyc/lane_perm")
print(f"| scalar | {fmt(sp)} | – | – | {fmt(None if sp is None else 2 * sp)} (2 permutations) | – | – | – | – |")
for p in ("avx2", "avx512"):
    lp = get(f"BM_PackedPermute/{p}", "cyc/lane_perm")
    one = st(f"BM_MineBatch/{p}/")
    allc = mt(f"BM_MineBatch/{p}/")
    fl, fn = FLOOR[p]
    print(f"| {NAME[p]} | {fmt(lp)} | {fl:,} | {fmt(None if lp is None else lp / fl, 3)} | {fmt(one)} | {fn:,} "
          f"| {fmt(None if one is None else one / fn, 3)} | {fmt(allc)} "
          f"| {fmt(None if one is None or allc is None else allc / one, 3)} |")

line = re.compile(r"([0-9]+) hashes ⇒ ([0-9.]+) MH/s total, ([0-9.]+) kH/s/thread")

def cpu_seconds(tag):
    f = os.path.join(work, tag + ".time")
    if not os.path.exists(f):
        return None
    for l in open(f):
        if l.startswith("cpu "):
            _, user, system = l.split()
            return float(user) + float(system)
    return None

def bench_best(p, which):
    runs = []
    for f in sorted(glob.glob(os.path.join(work, f"bench-{p}-{which}-*.out"))):
        m = line.search(open(f, encoding="utf-8").read())
        if not m:
            continue
        tag = os.path.basename(f)[:-4]
        clocks = [float(l.split()[2]) for l in open(f[:-4] + ".clock") if l.startswith("cpu ")]
        load = float(open(f[:-4] + ".load").read())
        runs.append(dict(hashes=float(m.group(1)), total=float(m.group(2)), per_thread=float(m.group(3)),
                         clocks=clocks, cpu=cpu_seconds(tag), load=load))
    return max(runs, key=lambda r: r["total"]) if runs else None

def mine_run(p, which):
    f = os.path.join(work, f"mine-{p}-{which}.out")
    if not os.path.exists(f):
        return None
    text = open(f, encoding="utf-8").read()
    rates = [float(m.group(1)) for m in re.finditer(r"^\[stats\] ([0-9.]+) MH/s", text, re.M)]
    summary = re.search(r"^summary: ([0-9]+) hashes", text, re.M)
    return dict(rate=max(rates[1:]) if len(rates) > 1 else None,
                hashes=float(summary.group(1)) if summary else None, cpu=cpu_seconds(f"mine-{p}-{which}"))

print(f"\n### Whole program (`ve-zud-odode bench`, best of {reps}; clock of every processor read during the run)\n")
print("| path | threads | load average | MH/s total | kH/s per thread | clock GHz (min–max) "
      "| cycles per nonce per thread, wall | on CPU | ratio to floor (on CPU) | all cores / 1 thread (on CPU) "
      "| `mine` MH/s | `mine` cycles per nonce on CPU | `mine` / `bench` (on CPU) |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for p in ("avx512", "avx2"):
    one_cpu = None
    for which, n in (("1", 1), ("N", threads)):
        r = bench_best(p, which)
        if r is None:
            continue
        lo, hi = min(r["clocks"]), max(r["clocks"])
        # One thread runs wherever the scheduler puts it: the fastest clock seen; with every
        # processor busy, their mean.
        ghz = hi if n == 1 else sum(r["clocks"]) / len(r["clocks"])
        wall = ghz * 1e9 / (r["per_thread"] * 1e3)
        on_cpu = None if r["cpu"] is None else r["cpu"] * ghz * 1e9 / r["hashes"]
        if n == 1:
            one_cpu = on_cpu
        scale = "–" if n == 1 or None in (one_cpu, on_cpu) else f"{on_cpu / one_cpu:.3f}"
        m = mine_run(p, which) if with_mine else None
        m_cpu = None
        if m and m["hashes"] and m["cpu"]:
            m_cpu = m["cpu"] * ghz * 1e9 / m["hashes"]
        versus = "–" if None in (m_cpu, on_cpu) else f"{on_cpu / m_cpu:.3f}"
        print(f"| {NAME[p]} | {n} | {r['load']:.1f} | {r['total']:.3f} | {r['per_thread']:.1f} | {lo:.3f}–{hi:.3f} "
              f"| {wall:,.0f} | {fmt(on_cpu)} | {fmt(None if on_cpu is None else on_cpu / FLOOR[p][1], 3)} | {scale} "
              f"| {fmt(m and m['rate'], 3)} | {fmt(m_cpu)} | {versus} |")
EOF
