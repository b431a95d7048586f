#!/usr/bin/env python3
"""Measures txclient against the minimal baseline client: round trip, peak
memory, and how both grow with a long field and a long reply. Every run's
request, standard output and standard error are checked; a wrong run stops
the benchmark. Run by bench/run inside a private network namespace, on one
CPU."""

import fcntl
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

ROUND_TRIPS = 300
# With --costs, only the counts that noise cannot move, from a few runs: the
# stage of make check that holds the client to them.
COSTS_ONLY = "--costs" in sys.argv[2:]
COST_RUNS = 5
# Resamples for the 95 % interval of a median.
BOOTSTRAP = 2000
# System calls of one run, counted from exec to exit, that txclient may make
# beyond the baseline's: each is named, with the promise it serves, in
# bench/README.md. A change that makes more fails the benchmark.
EXTRA_SYSCALLS = {"create": 4, "rate": 8}
# The same, by name: how many more of each call txclient may make. A call
# made in place of another (writev for write, accept4 for accept) may also
# come as often as the one it replaces.
EXTRA_BY_NAME = {
    "create": {"rt_sigaction": 2, "fcntl": 2, "writev": 1},
    "rate": {"rt_sigaction": 2, "fcntl": 2, "writev": 1, "geteuid": 1, "getsockname": 1,
             "poll": 1, "prlimit64": 1, "shutdown": 1},
}
IN_PLACE_OF = {"writev": "write", "accept4": "accept"}
# Instructions of one run, txclient's over the baseline's, today; a change
# that makes them 3 % more fails the benchmark.
INSTRUCTIONS = {"create": 1.155, "rate": 1.110}
INSTRUCTIONS_MARGIN = 1.03
# Minor page faults of a normal run above the baseline's: its larger binary
# and its buffers.
EXTRA_FAULTS = 8
# Runs per size in the scaling rows: a small size adds little time to a normal
# run, so it needs more runs to tell that time from the noise.
SCALING_RUNS = {1: 15, 16: 9, 128: 11, 256: 11}
# Through a pipe, the client and cat take turns on the CPU at every 64 KiB,
# and how the turns fall varies: the largest size needs more runs there.
PIPED_RUNS = {1: 15, 16: 9, 128: 21}
# The growth rows start at the size whose time stands out from a normal
# run's by more than the noise; below it, that extra is mostly noise.
GROWTH_FROM = 16
# Peak memory of a normal run above the baseline's before the input and reply
# buffers grew to 64 KiB; a normal run may cost at most 256 KiB more than that.
NORMAL_EXTRA_KIB = 148
MIB = 1 << 20
PREFIX = b"Message from server: "
PROMPTS = (b"Create your transaction: \nID of transaction:\nSender:\nReceiver:\nAmount:\n"
           b"Is it fake?(Y/N):\n"
           b"What do you want to do with it? creantTrans or Rate?(C/R):\n")


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


class Server:
    """The benchmark's server, answering ratings with `reply_size` bytes."""

    def __init__(self, binary, reply_size):
        self.reply = b"r" * (reply_size - 1) + b"\n" if reply_size else b""
        self.process = subprocess.Popen([binary, str(reply_size)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        if self.process.stdout.readline() != b"ready\n":
            sys.exit("bench: the server did not start")

    def check_request(self, expected):
        """Asks for the size and checksum of the last request, which the
        server works out only now that the client has ended, and compares
        them with `expected`."""
        self.process.stdin.write(b"\n")
        self.process.stdin.flush()
        got = self.process.stdout.readline().split()
        want = [str(expected[0]).encode(), b"%08x" % expected[1]]
        if got != want:
            sys.exit(f"bench: wrong request: {got} instead of {want}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def progress(measure, done, total):
    """Shows on standard error which measure runs and how far it is: in place
    on a terminal, elsewhere one line as each measure starts."""
    if sys.stderr.isatty():
        sys.stderr.write(f"\r\033[Kbench: {measure}, run {done} of {total}")
    elif done == 1:
        sys.stderr.write(f"bench: {measure}, {total} runs\n")
    sys.stderr.flush()


def clear_progress():
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K")
        sys.stderr.flush()


def crc_of_file(path):
    crc, size = 0, 0
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
    return size, crc


class Bench:
    def __init__(self, build, folder):
        self.build = build
        baseline = os.path.join(build, "baseline")
        self.clients = {"txclient": [os.path.join(build, "txclient")], "baseline": [baseline],
                        "unchecked": [baseline, "unchecked"]}
        self.server_binary = os.path.join(build, "bench-server")
        self.launcher = os.path.join(build, "launch")
        self.dir = folder
        self.servers = []
        self.out = os.path.join(self.dir, "out")
        self.err = os.path.join(self.dir, "err")

    def input_file(self, name, fields, operation):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            for field in fields + [b"N", operation]:
                f.write(field)
                f.write(b"\n")
        return path

    def run(self, client, input_path, server, request, output, piped=False):
        """One run of `client`, its input read from the file or, if `piped`,
        written into a pipe by cat as it reads; gives wall seconds and peak
        resident KiB and minor page faults."""
        report, report_end = os.pipe()
        with open(input_path, "rb") as i, open(self.out, "wb") as o, open(self.err, "wb") as e:
            writer = None
            stdin = i.fileno()
            if piped:
                stdin, pipe_end = os.pipe()
                writer = subprocess.Popen(["cat", input_path], stdout=pipe_end)
                os.close(pipe_end)
            actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, o.fileno(), 1),
                       (os.POSIX_SPAWN_DUP2, e.fileno(), 2), (os.POSIX_SPAWN_DUP2, report_end, 3)]
            launcher = os.posix_spawn(self.launcher, ["launch", *self.clients[client]], {},
                                      file_actions=actions)
            os.close(report_end)
            if piped:
                os.close(stdin)
            with os.fdopen(report) as f:
                seconds, kib, status, faults = f.read().split()
            os.waitpid(launcher, 0)
            if writer:
                writer.wait()
        seconds, kib, status, faults = float(seconds), int(kib), int(status), int(faults)
        if status != 0:
            sys.exit(f"bench: {client} ended with status {status}")
        server.check_request(request)
        if crc_of_file(self.out) != output:
            sys.exit(f"bench: {client} printed the wrong bytes")
        with open(self.err, "rb") as f:
            if f.read() != PROMPTS:
                sys.exit(f"bench: {client} printed the wrong prompts")
        return seconds, kib, faults

    def system_calls(self, client, input_path, server, request):
        """The system calls of one run of `client` under strace, by name."""
        trace = os.path.join(self.dir, "trace")
        with open(input_path, "rb") as i, open(self.out, "wb") as o, open(self.err, "wb") as e:
            subprocess.run(["strace", "-f", "-qq", "-c", "-U", "calls,name", "-o", trace,
                            *self.clients[client]], stdin=i, stdout=o, stderr=e, check=True)
        server.check_request(request)
        calls = {}
        with open(trace) as f:
            for line in f:
                match = re.match(r"\s*(\d+)\s+(\w+)\s*$", line)
                if match and match[2] != "total":
                    calls[match[2]] = int(match[1])
        return calls

    def instructions(self, client, input_path, server, request):
        """The instructions of one run of `client` in user space, as callgrind
        counts them: the same for every run of one build, however loaded the
        machine. The environment is empty, as the dynamic loader reads all of
        it."""
        with open(input_path, "rb") as i, open(self.out, "wb") as o:
            run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                  *self.clients[client]], stdin=i, stdout=o,
                                 stderr=subprocess.PIPE, env={}, check=True)
        server.check_request(request)
        return int(re.search(rb"Collected : (\d+)", run.stderr)[1])

    def case(self, fields, operation, reply_size=3):
        """The input file of a run with these answers, its server, and the size
        and checksum of the request and of the output that it must give."""
        letter = b"M" if operation == b"C" else b"N"
        request = size_and_crc([letter, *join(fields, b" "), b" true\n"])
        name = f"input-{sum(map(len, fields))}-{operation.decode()}"
        server = Server(self.server_binary, reply_size)
        self.servers.append(server)
        output = size_and_crc([] if operation == b"C" else [PREFIX, server.reply])
        return self.input_file(name, fields, operation), server, request, output


def join(parts, separator):
    """`parts` with `separator` between them, as a list, so that long parts
    are not copied."""
    joined = []
    for part in parts:
        joined += [separator, part] if joined else [part]
    return joined


def size_and_crc(parts):
    """The size and CRC-32 of the bytes of `parts` one after another."""
    crc = 0
    for part in parts:
        crc = zlib.crc32(part, crc)
    return sum(map(len, parts)), crc


def in_turn(runs, n):
    """The clients of `runs` in the order of the `n`th round, every other one
    reversed, so that going first or last costs each client alike."""
    return list(runs) if n % 2 == 0 else list(runs)[::-1]


def interval(values, statistic=statistics.median):
    """`statistic` of `values` and a bootstrap 95 % interval of it."""
    rng = random.Random(1)
    n = len(values)
    estimates = sorted(statistic([values[rng.randrange(n)] for _ in range(n)])
                       for _ in range(BOOTSTRAP))
    return statistic(values), estimates[BOOTSTRAP // 40], estimates[BOOTSTRAP - BOOTSTRAP // 40 - 1]


def verdict(value, low, high, target):
    """ok when the estimate meets the target; MISSED only when the whole
    interval lies beyond it, so that noise cannot flip it; else unclear."""
    if value <= target:
        return "ok"
    return "MISSED" if low > target else "unclear"


def ratio_text(value, low, high):
    return f"{value:.3f}x ({low:.3f}-{high:.3f})"


def measure(bench):
    answers = [b"7", b"alice", b"bob", b"10"]
    rows = []
    failures = []

    unclear = []

    def row(measure, txclient, baseline, value, target, ok):
        judged = "" if not target else ok if isinstance(ok, str) else "ok" if ok else "MISSED"
        rows.append((measure, txclient, baseline, value, target, judged))
        if judged == "MISSED":
            failures.append(measure)
        elif judged == "unclear":
            unclear.append(measure)

    def paired_row(measure, tx_runs, base_runs, target, unit_ms=True):
        ratio = interval([tx / base for tx, base in zip(tx_runs, base_runs)])
        tx, base = statistics.median(tx_runs), statistics.median(base_runs)
        row(measure, f"{tx * 1000:.{2 if unit_ms and tx < 0.01 else 1}f} ms",
            f"{base * 1000:.{2 if unit_ms and base < 0.01 else 1}f} ms", ratio_text(*ratio),
            f"<= {target}x" if target else "", verdict(*ratio, target) if target else "ok")

    typical = {}  # per operation and client: median seconds and KiB of a normal run
    trips = COST_RUNS if COSTS_ONLY else ROUND_TRIPS
    for operation, label in ((b"C", "create"), (b"R", "rate")):
        path, server, request, output = bench.case(answers, operation)
        # A rating is also run by the baseline without its reply check, to show
        # what the check costs.
        runs = {"txclient": [], "baseline": []}
        if label == "rate" and not COSTS_ONLY:
            runs["unchecked"] = []
        for n in range(trips):
            progress(f"{label} round trip", n + 1, trips)
            for client in in_turn(runs, n):
                runs[client].append(bench.run(client, path, server, request, output))
        typical[label] = {client: {"seconds": statistics.median(run[0] for run in samples),
                                   "kib": statistics.median(run[1] for run in samples),
                                   "faults": statistics.median(run[2] for run in samples)}
                          for client, samples in runs.items()}
        if not COSTS_ONLY:
            paired_row(f"{label} round trip, median of {ROUND_TRIPS} pairs",
                       [run[0] for run in runs["txclient"]],
                       [run[0] for run in runs["baseline"]], 1.05)
        if label == "rate" and not COSTS_ONLY:
            paired_row("rate round trip against the baseline without the reply check",
                       [run[0] for run in runs["txclient"]],
                       [run[0] for run in runs["unchecked"]], None)
        # Counts that noise cannot move.
        counted = ("txclient", "baseline")
        calls = {client: bench.system_calls(client, path, server, request) for client in counted}
        if shutil.which("valgrind"):
            instructions = {client: bench.instructions(client, path, server, request)
                            for client in counted}
        server.stop()
        total = {client: sum(c.values()) for client, c in calls.items()}
        row(f"{label}: system calls", str(total["txclient"]), str(total["baseline"]),
            f"{total['txclient'] - total['baseline']:+d}", f"<= +{EXTRA_SYSCALLS[label]}",
            total["txclient"] - total["baseline"] <= EXTRA_SYSCALLS[label])
        # By name, those txclient makes more of than the baseline: each is
        # named, with its reason, in bench/README.md.
        extra = {name: count - calls["baseline"].get(name, 0)
                 for name, count in calls["txclient"].items()
                 if count > calls["baseline"].get(name, 0)}
        fewer = {name: calls["txclient"].get(name, 0) - count
                 for name, count in calls["baseline"].items()
                 if count > calls["txclient"].get(name, 0)}
        unnamed = [name for name, n in extra.items()
                   if n > EXTRA_BY_NAME[label].get(name, 0) - fewer.get(IN_PLACE_OF.get(name), 0)]
        row(f"{label}: system calls by name, more / fewer than the baseline's",
            " ".join(f"{name}+{n}" for name, n in sorted(extra.items())) or "none",
            " ".join(f"{name}{n}" for name, n in sorted(fewer.items())) or "none",
            " ".join(f"{name} past its allowance" for name in sorted(unnamed)) or "each allowed",
            "as bench/README.md names", not unnamed)
        if label == "rate":
            diag = sum(calls["txclient"].get(name, 0) for name in ("sendto", "recvfrom"))
            row("rate: of which the reply check's lookups", str(diag), "", "", "", True)
        tx, base = typical[label]["txclient"], typical[label]["baseline"]
        faults = tx["faults"] - base["faults"]
        row(f"{label}: minor page faults", f"{tx['faults']:.0f}", f"{base['faults']:.0f}",
            f"{faults:+.0f}", f"<= +{EXTRA_FAULTS}", faults <= EXTRA_FAULTS)
        if shutil.which("valgrind"):
            tx, base = instructions["txclient"], instructions["baseline"]
            allowed = INSTRUCTIONS[label] * INSTRUCTIONS_MARGIN
            row(f"{label}: instructions", f"{tx:,}", f"{base:,}", f"{tx / base:.3f}x",
                f"<= {allowed:.3f}x", tx / base <= allowed)
        else:
            row(f"{label}: instructions", "skipped", "", "", "needs valgrind", True)

    tx, base = typical["create"]["txclient"], typical["create"]["baseline"]
    extra = tx["kib"] - base["kib"]
    allowed = NORMAL_EXTRA_KIB + 256
    row("peak memory, normal run", f"{tx['kib']:.0f} KiB", f"{base['kib']:.0f} KiB",
        f"{extra:+.0f} KiB", f"<= +{allowed} KiB", extra <= allowed)
    if COSTS_ONLY:
        return rows, failures, unclear

    # Each size is run by both clients in turn; time is a paired ratio, memory
    # the largest of txclient's runs, less that of a normal run.
    def scaling(label, sizes, make_case, operation, memory_limit, time_limit, piped=False,
                linear=True):
        counts = PIPED_RUNS if piped else SCALING_RUNS
        per_size = []
        for mib in sizes:
            path, server, request, output = make_case(mib)
            runs = {"txclient": [], "baseline": []}
            for n in range(counts[mib]):
                progress(f"{label} {mib} MiB", n + 1, counts[mib])
                for client in in_turn(runs, n):
                    runs[client].append(bench.run(client, path, server, request, output, piped))
            server.stop()
            os.unlink(path)
            kib = max(run[1] for run in runs["txclient"])
            if mib >= GROWTH_FROM:
                per_size.append(([run[0] for run in runs["txclient"]],
                                 [run[0] for run in runs["baseline"]]))
            growth = (kib - typical[operation]["txclient"]["kib"]) / 1024
            allowed = memory_limit(mib)
            row(f"{label} {mib} MiB: memory", f"{growth:+.1f} MiB", "", f"{growth / mib:.2f} N",
                f"<= +{allowed:g} MiB", growth <= allowed)
            paired_row(f"{label} {mib} MiB: time", [run[0] for run in runs["txclient"]],
                       [run[0] for run in runs["baseline"]], time_limit.get(mib))
        # At each size from GROWTH_FROM, txclient's time beyond a normal run
        # over the baseline's, from the medians of their runs: a client that
        # grows as the baseline does, linearly, gives the same at every size.
        # The interval resamples the pairs of every size together.
        tx_normal = typical[operation]["txclient"]["seconds"]
        base_normal = typical[operation]["baseline"]["seconds"]
        def spread(samples):
            extra = [(statistics.median(tx) - tx_normal) / (statistics.median(base) - base_normal)
                     for tx, base in samples]
            return max(extra) / min(extra)
        rng = random.Random(2)
        def resampled(tx, base):
            picks = [rng.randrange(len(tx)) for _ in tx]
            return [tx[i] for i in picks], [base[i] for i in picks]
        estimates = sorted(spread([resampled(*pairs) for pairs in per_size])
                           for _ in range(BOOTSTRAP // 4))
        low, high = estimates[len(estimates) // 40], estimates[-len(estimates) // 40 - 1]
        value = spread(per_size)
        row(f"{label}: extra time over the baseline's, most / least", "", "",
            f"{value:.2f} ({low:.2f}-{high:.2f})", "linear (<= 2)" if linear else "",
            verdict(value, low, high, 2) if linear else "ok")

    def long_field(mib):
        return bench.case([b"7", b"x" * (mib * MIB), b"bob", b"10"], b"C")

    scaling("field of", (1, 16, 128), long_field, "create", lambda mib: 1.05 * mib + 1,
            {128: 1.1})
    # Through a pipe, cat and the pipe set the pace, for the baseline as much
    # as for txclient: the time target is the one that tells, not the growth.
    scaling("piped field of", (1, 16, 128), long_field, "create", lambda mib: 1.05 * mib + 1,
            {128: 1.1}, piped=True, linear=False)
    # Past 1 GiB too the record grows without being copied: one run of
    # txclient, for its memory alone, where the machine has room for it.
    past_a_gib = (1 << 30) + 1
    if available_mib() >= 6 * 1024:
        progress("field of 1 GiB + 1 byte", 1, 1)
        path, server, request, output = bench.case([b"7", b"x" * past_a_gib, b"bob", b"10"],
                                                   b"C")
        kib = bench.run("txclient", path, server, request, output)[1]
        server.stop()
        os.unlink(path)
        growth = (kib - typical["create"]["txclient"]["kib"]) / 1024
        allowed = 1.05 * past_a_gib / MIB + 1
        row("field of 1 GiB + 1 byte: memory", f"{growth:+.1f} MiB", "",
            f"{growth / (past_a_gib / MIB):.2f} N", f"<= +{allowed:.0f} MiB", growth <= allowed)
    else:
        row("field of 1 GiB + 1 byte: memory", "skipped", "", "", "needs 6 GiB free", True)
    scaling("reply of", (1, 16, 256),
            lambda mib: bench.case(answers, b"R", mib * MIB),
            "rate", lambda mib: 1, {256: 1.15})
    return rows, failures, unclear


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def folder_in_memory():
    """Where the inputs are kept: in memory where the machine has room there,
    as a file on disk may leave the page cache between runs and be read from
    the disk again; elsewhere the system's temporary folder."""
    shm = "/dev/shm"
    if os.access(shm, os.W_OK) and shutil.disk_usage(shm).free >= 2 << 30:
        return shm
    return None


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    for r in [HEADER] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(r, widths)).rstrip())


def main():
    # A stop signal ends the run like a failure, so that the folder and the
    # servers are cleaned up; Ctrl-C does so as KeyboardInterrupt.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    bring_loopback_up()
    # Everything runs on one CPU, the client, the server and cat in turn: a
    # wake-up on another CPU costs more than the client's work, and varies.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    with tempfile.TemporaryDirectory(prefix="txclient-bench-", dir=folder_in_memory()) as folder:
        bench = Bench(sys.argv[1], folder)
        try:
            rows, failures, unclear = measure(bench)
        finally:
            clear_progress()
            for server in bench.servers:
                server.stop()
    print_table(rows)
    if unclear:
        print(f"bench: unclear, within the noise: {', '.join(unclear)}; run again on a quieter "
              "machine to tell")
    if failures:
        sys.exit(f"bench: targets missed: {', '.join(failures)}")


HEADER = ("measure", "txclient", "baseline", "measured", "target", "")

if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("bench: stopped")
