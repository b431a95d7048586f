#!/usr/bin/env python3
"""Measures txclient against the minimal baseline client: round trip, peak
memory, and how both grow with a long field and a long reply. Every run's
request, standard output and standard error are checked; a wrong run stops
the benchmark. Run by bench/run inside a private network namespace."""

import fcntl
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import zlib

ROUND_TRIPS = 300
SCALING_RUNS = 3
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
        self.reply = b"r" * (reply_size - 1) + b"\n"
        self.process = subprocess.Popen([binary, str(reply_size)], stdout=subprocess.PIPE)
        if self.process.stdout.readline() != b"ready\n":
            sys.exit("bench: the server did not start")

    def check_request(self, expected):
        got = self.process.stdout.readline().split()
        want = [str(len(expected)).encode(), b"%08x" % zlib.crc32(expected)]
        if got != want:
            sys.exit(f"bench: wrong request: {got} instead of {want}")

    def stop(self):
        self.process.kill()
        self.process.wait()


def crc_of_file(path):
    crc, size = 0, 0
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            crc = zlib.crc32(chunk, crc)
            size += len(chunk)
    return size, crc


class Bench:
    def __init__(self, build):
        self.build = build
        self.clients = {"txclient": os.path.join(build, "txclient"),
                        "baseline": os.path.join(build, "baseline")}
        self.server_binary = os.path.join(build, "bench-server")
        self.launcher = os.path.join(build, "launch")
        self.dir = tempfile.mkdtemp(prefix="txclient-bench-")
        self.out = os.path.join(self.dir, "out")
        self.err = os.path.join(self.dir, "err")

    def input_file(self, name, fields, operation):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"".join(field + b"\n" for field in fields) + b"N\n" + operation + b"\n")
        return path

    def run(self, client, input_path, server, request, output):
        """One run of `client`; gives wall seconds and peak resident KiB."""
        report, report_end = os.pipe()
        with open(input_path, "rb") as i, open(self.out, "wb") as o, open(self.err, "wb") as e:
            actions = [(os.POSIX_SPAWN_DUP2, i.fileno(), 0), (os.POSIX_SPAWN_DUP2, o.fileno(), 1),
                       (os.POSIX_SPAWN_DUP2, e.fileno(), 2), (os.POSIX_SPAWN_DUP2, report_end, 3)]
            launcher = os.posix_spawn(self.launcher, ["launch", self.clients[client]], {},
                                      file_actions=actions)
            os.close(report_end)
            with os.fdopen(report) as f:
                seconds, kib, status = f.read().split()
            os.waitpid(launcher, 0)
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
        output = b"" if operation == b"C" else PREFIX + server.reply
        return self.input_file(name, fields, operation), server, request, output


def main():
    bring_loopback_up()
    bench = Bench(sys.argv[1])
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
        for _ in range(ROUND_TRIPS):
            for client in runs:
                runs[client].append(bench.run(client, path, server, request, output))
        server.stop()
        ratio = statistics.median(tx[0] / base[0]
                                  for tx, base in zip(runs["txclient"], runs["baseline"]))
        typical[label] = {client: {"seconds": statistics.median(run[0] for run in samples),
                                   "kib": statistics.median(run[1] for run in samples)}
                          for client, samples in runs.items()}
        tx, base = typical[label]["txclient"], typical[label]["baseline"]
        row(f"{label} round trip, median of {ROUND_TRIPS}", f"{tx['seconds'] * 1000:.3f} ms",
            f"{base['seconds'] * 1000:.3f} ms", f"{ratio:.3f}x", "<= 1.15x", ratio <= 1.15)

    tx, base = typical["create"]["txclient"], typical["create"]["baseline"]
    extra = tx["kib"] - base["kib"]
    row("peak memory, normal run", f"{tx['kib']:.0f} KiB", f"{base['kib']:.0f} KiB",
        f"+{extra:.0f} KiB", "<= +1024 KiB", extra <= 1024)

    # The cost of each MiB, less that of a normal run.
    def scaling(label, sizes, make_case, base, limit):
        per_mib = []
        for mib in sizes:
            path, server, request, output = make_case(mib)
            runs = [bench.run("txclient", path, server, request, output)
                    for _ in range(SCALING_RUNS)]
            server.stop()
            os.unlink(path)
            seconds = min(run[0] for run in runs)
            kib = max(run[1] for run in runs)
            per_mib.append((seconds - base["seconds"]) / mib)
            growth = (kib - base["kib"]) / 1024
            allowed = limit(mib)
            row(f"{label} {mib} MiB", f"{seconds * 1000:.1f} ms", "", f"+{growth:.1f} MiB",
                f"<= +{allowed:g} MiB", growth <= allowed)
        spread = max(per_mib) / min(per_mib)
        row(f"{label}: extra time per MiB, most / least", "", "", f"{spread:.2f}",
            "linear (<= 2)", spread <= 2)

    scaling("field of", (1, 16, 128),
            lambda mib: bench.case([b"7", b"x" * (mib * MIB), b"bob", b"10"], b"C"),
            typical["create"]["txclient"], lambda mib: 2.5 * mib)
    scaling("reply of", (1, 16, 256),
            lambda mib: bench.case(answers, b"R", mib * MIB),
            typical["rate"]["txclient"], lambda mib: 1)

    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    for r in [HEADER] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(r, widths)).rstrip())
    if failures:
        sys.exit(f"bench: targets missed: {', '.join(failures)}")


HEADER = ("measure", "txclient", "baseline", "measured", "target", "")

if __name__ == "__main__":
    main()
