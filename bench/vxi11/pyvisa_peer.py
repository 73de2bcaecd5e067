#!/usr/bin/python3
"""The pyvisa-py peer of vxi11_bench.

Times *IDN? round trips and reads of one definite-length block (:SIM:BLOC? n) against
a VXI-11 server, each read from the answer being ready (MAV) to its last byte, and
prints one JSON object on stdout:

  {"peer": "pyvisa-py", "version": "...",
   "idn": {"batches": [{"count": n, "seconds": t}, ...], "reply": "..."},
   "block": {"bytes": n, "seconds": [t, ...]}}

--iterations round trips (or --duration seconds of them) are split into --batches.

{"skipped": "why"} (exit status 0) when pyvisa or its pure-Python backend is missing,
{"error": "why"} (exit status 1) when the exchange fails.
"""
import argparse
import json
import sys
import time


def check_block(raw, size):
    """The reason raw is not '#<n><size>' followed by the pattern and a line feed, or None."""
    header = "#%d%d" % (len(str(size)), size)
    if not raw.startswith(header.encode()):
        return "block header %r, expected %r" % (raw[:12], header)
    if len(raw) != len(header) + size + 1 or raw[-1:] != b"\n":
        return "block of %d bytes, expected %d" % (len(raw), len(header) + size + 1)
    data = raw[len(header):-1]
    probe = min(size, 4096)
    if data[:probe] != bytes(k & 0xFF for k in range(probe)):
        return "block bytes differ from the pattern"
    return None


def wait_for_answer(inst, timeout_ms):
    """Polls the status byte until MAV says the answer is ready: the read is timed from
    there, so that it measures the transfer and not the analyzer making the block."""
    deadline = time.perf_counter() + timeout_ms / 1000.0
    while not inst.read_stb() & 0x10:
        if time.perf_counter() >= deadline:
            raise RuntimeError("no answer within the time limit")
        time.sleep(0.00005)


def run(args, pyvisa):
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource(args.resource, timeout=args.timeout_ms)
    try:
        inst.write_termination = "\n"
        inst.read_termination = "\n"
        reply = ""
        for _ in range(args.warmup):
            reply = inst.query("*IDN?")
        batches = []
        for _ in range(args.batches):
            want = max(1, args.iterations // args.batches)
            duration = args.duration / args.batches
            count = 0
            start = time.perf_counter()
            while True:
                reply = inst.query("*IDN?")
                count += 1
                elapsed = time.perf_counter() - start
                if args.duration > 0:
                    if elapsed >= duration:
                        break
                elif count >= want:
                    break
            batches.append({"count": count, "seconds": elapsed})
        idn = {"batches": batches, "reply": reply.strip()}

        # A binary block holds line feeds: read by count, not up to a terminator, and
        # ask for the whole block in one request as the other clients do.
        inst.read_termination = None
        inst.chunk_size = args.block_bytes + 64
        # The first read, untimed, lets the client and the server grow their buffers.
        seconds = []
        for i in range(args.block_reads + 1):
            inst.write(":SIM:BLOC? %d" % args.block_bytes)
            wait_for_answer(inst, args.timeout_ms)
            start = time.perf_counter()
            raw = inst.read_raw()
            if i > 0:
                seconds.append(time.perf_counter() - start)
            why = check_block(raw, args.block_bytes)
            if why:
                raise RuntimeError(why)
        return {"idn": idn, "block": {"bytes": args.block_bytes, "seconds": seconds}}
    finally:
        inst.close()
        rm.close()


def version():
    try:
        from importlib.metadata import version as v
        return "pyvisa %s, pyvisa-py %s" % (v("PyVISA"), v("PyVISA-py"))
    except Exception:  # metadata missing: the version is only informative
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--resource", required=True)
    ap.add_argument("--iterations", type=int, default=1000)
    ap.add_argument("--duration", type=float, default=0.0, help="seconds of *IDN? (overrides --iterations)")
    ap.add_argument("--batches", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--block-bytes", type=int, default=10000000)
    ap.add_argument("--block-reads", type=int, default=3)
    ap.add_argument("--timeout-ms", type=int, default=20000)
    args = ap.parse_args()
    try:
        import pyvisa
        pyvisa.ResourceManager("@py").close()
    except Exception as e:  # the module or its backend is missing
        print(json.dumps({"skipped": "pyvisa-py cannot run here: %s" % e}))
        return 0
    try:
        result = run(args, pyvisa)
    except Exception as e:
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
        return 1
    result["peer"] = "pyvisa-py"
    result["version"] = version()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
