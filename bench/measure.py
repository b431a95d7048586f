#!/usr/bin/env python3
"""Measures txclient against the minimal baseline client: round trip, peak
memory, and how both grow with a long field and a long reply. Every run's
request, standard output and standard error are checked; a wrong run stops
the benchmark. Run by bench/run inside a private network namespace."""

import fcntl
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

ROUND_TRIPS = 300
# Runs per size in the scaling rows: a small size adds little time to a normal
# run, so it needs more runs to tell that time from the noise.
SCALING_RUNS = {1: 15, 16: 7, 128: 5, 256: 5}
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
        self.process = subprocess.Popen([binary, str(reply_size)], stdout=subprocess.PIPE)
        if self.process.stdout.readline() != b"ready\n":
            sys.exit("bench: the server did not start")

    def check_request(self, expected):
        got = self.process.stdout.readline().split()
        want = [str(len(expected)).encode(), b"%08x" % zlib.crc32(expected)]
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
        self.clients = {"txclient": os.path.join(build, "txclient"),
                        "baseline": os.path.join(build, "baseline")}
        self.server_binary = os.path.join(build, "bench-server")
        self.launcher = os.path.join(build, "launch")
        self.dir = folder
        self.servers = []
        self.out = os.path.join(self.dir, "out")
        self.err = os.path.join(self.dir, "err")

    def input_file(self, name, fields, operation):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"".join(field + b"\n" for field in fields) + b"N\n" + operation + b"\n")
        return path

    def run(self, client, input_path, server, request, output, piped=False):
        """One run of `client`, its input read from the file or, if `piped`,
        written into a pipe by cat as it reads; gives wall seconds and peak
        resident KiB."""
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
            launcher = os.posix_spawn(self.launcher, ["launch", self.clients[client]], {},
                                      file_actions=actions)
            os.close(report_end)
            if piped:
                os.close(stdin)
            with os.fdopen(report) as f:
                seconds, kib, status = f.read().split()
            os.waitpid(launcher, 0)
            if writer:
                writer.wait()
        seconds, kib, status = float(seconds), int(kib), int(status)
        if status != 0:
            sys.exit(f"bench: {client} ended with status {status}")
        server.check_request(request)
        if crc_of_file(self.out) != (len(output), zlib.crc32(output)):
            sys.exit(f"bench: {client} printed the wrong bytes")
        with open(self.err, "rb") as f:
            if f.read() != PROMPTS:
                sys.exit(f"bench: {client} printed the wrong prompts")
        return seconds, kib

    def case(self, fields, operation, reply_size=3):
        letter = b"M" if operation == b"C" else b"N"
        request = letter + b" ".join(fields) + b" true\n"
        name = f"input-{len(b''.join(fields))}-{operation.decode()}"
        server = Server(self.server_binary, reply_size)
        self.servers.append(server)
        output = b"" if operation == b"C" else PREFIX + server.reply
        return self.input_file(name, fields, operation), server, request, output


def measure(bench):
    answers = [b"7", b"alice", b"bob", b"10"]
    rows = []
    failures = []

    def row(measure, txclient, baseline, value, target, ok):
        rows.append((measure, txclient, baseline, value, target, "ok" if ok else "MISSED"))
        if not ok:
            failures.append(measure)

    typical = {}  # per operation and client: median seconds and KiB of a normal run
    for operation, label in ((b"C", "create"), (b"R", "rate")):
        path, server, request, output = bench.case(answers, operation)
        runs = {"txclient": [], "baseline": []}
        for n in range(ROUND_TRIPS):
            progress(f"{label} round trip", n + 1, ROUND_TRIPS)
            for client in runs:
                runs[client].append(bench.run(client, path, server, request, output))
        server.stop()
        ratio = statistics.median(tx[0] / base[0]
                                  for tx, base in zip(runs["txclient"], runs["baseline"]))
        typical[label] = {client: {"seconds": statistics.median(run[0] for run in samples),
                                   "kib": statistics.median(run[1] for run in samples)}
                          for client, samples in runs.items()}
        tx, base = typical[label]["txclient"], typical[label]["baseline"]
        row(f"{label} round trip, median of {ROUND_TRIPS}", f"{tx['seconds'] * 1000:.2f} ms",
            f"{base['seconds'] * 1000:.2f} ms", f"{ratio:.2f}x", "<= 1.05x", ratio <= 1.05)

    tx, base = typical["create"]["txclient"], typical["create"]["baseline"]
    extra = tx["kib"] - base["kib"]
    allowed = NORMAL_EXTRA_KIB + 256
    row("peak memory, normal run", f"{tx['kib']:.0f} KiB", f"{base['kib']:.0f} KiB",
        f"{extra:+.0f} KiB", f"<= +{allowed} KiB", extra <= allowed)

    # Each size is run by both clients in turn; time is the fastest run, memory
    # the largest, less that of a normal run.
    def scaling(label, sizes, make_case, operation, memory_limit, time_limit, piped=False,
                linear=True):
        per_mib = []
        for mib in sizes:
            path, server, request, output = make_case(mib)
            runs = {"txclient": [], "baseline": []}
            for n in range(SCALING_RUNS[mib]):
                progress(f"{label} {mib} MiB", n + 1, SCALING_RUNS[mib])
                for client in runs:
                    runs[client].append(bench.run(client, path, server, request, output, piped))
            server.stop()
            os.unlink(path)
            seconds = {client: min(run[0] for run in samples) for client, samples in runs.items()}
            kib = max(run[1] for run in runs["txclient"])
            normal = typical[operation]["txclient"]
            per_mib.append((seconds["txclient"] - normal["seconds"]) / mib)
            growth = (kib - normal["kib"]) / 1024
            ratio = seconds["txclient"] / seconds["baseline"]
            allowed = memory_limit(mib)
            row(f"{label} {mib} MiB: memory", f"{growth:+.1f} MiB", "", f"{growth / mib:.2f} N",
                f"<= +{allowed:g} MiB", growth <= allowed)
            limit = time_limit.get(mib)
            row(f"{label} {mib} MiB: time", f"{seconds['txclient'] * 1000:.1f} ms",
                f"{seconds['baseline'] * 1000:.1f} ms", f"{ratio:.2f}x",
                f"<= {limit}x" if limit else "", ratio <= limit if limit else True)
        spread = max(per_mib) / min(per_mib)
        row(f"{label}: extra time per MiB, most / least", "", "", f"{spread:.2f}",
            "linear (<= 2)" if linear else "", spread <= 2 or not linear)

    def long_field(mib):
        return bench.case([b"7", b"x" * (mib * MIB), b"bob", b"10"], b"C")

    scaling("field of", (1, 16, 128), long_field, "create", lambda mib: 1.05 * mib + 1,
            {128: 1.1})
    # Through a pipe, cat and the pipe set the pace, for the baseline as much
    # as for txclient, and their cost per MiB grows with the size: the time
    # target is the one that tells, not the growth.
    scaling("piped field of", (1, 16, 128), long_field, "create", lambda mib: 1.05 * mib + 1,
            {128: 1.1}, piped=True, linear=False)
    # Past 1 GiB too the record grows without being copied: one run of
    # txclient, for its memory alone, where the machine has room for it.
    past_a_gib = (1 << 30) + 1
    if available_mib() >= 4 * 1024:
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
        row("field of 1 GiB + 1 byte: memory", "skipped", "", "", "needs 4 GiB free", True)
    scaling("reply of", (1, 16, 256),
            lambda mib: bench.case(answers, b"R", mib * MIB),
            "rate", lambda mib: 1, {256: 1.15})
    return rows, failures


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def print_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    for r in [HEADER] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(r, widths)).rstrip())


def main():
    # A stop signal ends the run like a failure, so that the folder and the
    # servers are cleaned up; Ctrl-C does so as KeyboardInterrupt.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    bring_loopback_up()
    with tempfile.TemporaryDirectory(prefix="txclient-bench-") as folder:
        bench = Bench(sys.argv[1], folder)
        try:
            rows, failures = measure(bench)
        finally:
            clear_progress()
            for server in bench.servers:
                server.stop()
    print_table(rows)
    if failures:
        sys.exit(f"bench: targets missed: {', '.join(failures)}")


HEADER = ("measure", "txclient", "baseline", "measured", "target", "")

if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("bench: stopped")
