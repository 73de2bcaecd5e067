#!/usr/bin/env python3
"""Checks that no part of the tree uses a layer it may not use.

    check_layers.py includes SOURCE_ROOT   every #include "..." of our sources
    check_layers.py links LINKS_FILE       every target's link to another of ours
                                           (the file the configure step writes)

The layers, from the bottom:

    platform        our stand-ins for platform interfaces (automation, registry,
                    IEEE 488.2 blocks, user-interface services, imaging)
    io_contract     the I/O automation interfaces every I/O object offers; above
                    platform/automation, below the I/O objects
    platform_io     the I/O library and the LAN core (platform/io_library,
                    platform/veld_core): the I/O manager, the serial and LAN I/O
                    objects, and the ABI the core defines for LAN drivers
    io_object       the other I/O objects: the NI-488 I/O server, the simulated
                    instrument's I/O object
    lan_driver      the LAN drivers, which see the core only through its ABI
    simulator       the simulated analyzer and its transports
    analyzer_server the analyzer automation server
    subsystem       the user-facing subsystems
    app             the programs (apps/): thin, they wire everything together

Arrows point down only: apps -> subsystems -> analyzer_server -> io_contract <- I/O
objects; everything may use platform/, and nothing in platform/ knows a subsystem.
The simulator shares no code with the analyzer server except platform/. Tests,
benchmarks and fuzz targets may use anything and are not checked.
Exits 1 and names every crossing when there is one.
"""
import os
import re
import sys

# Longest prefix wins. None: not checked (tests, tools).
LAYER_OF_DIR = [
    ("platform/automation", "platform"),
    ("platform/registry", "platform"),
    ("platform/ieee488", "platform"),
    ("platform/ui", "platform"),
    ("platform/imaging", "platform"),
    ("platform/storage", "platform"),
    ("platform/office", "platform"),
    ("platform/host_ifc", "platform"),
    ("platform/io_library", "platform_io"),
    ("platform/veld_core", "platform_io"),
    ("io_contract", "io_contract"),
    ("ni488_server", "io_object"),
    ("simulator/sim_io", "io_object"),
    ("lan_drivers", "lan_driver"),
    ("simulator", "simulator"),
    ("analyzer_server", "analyzer_server"),
    ("toolbar", "subsystem"),
    ("state_manager", "subsystem"),
    ("io_setting", "subsystem"),
    ("serial_settings", "subsystem"),
    ("host_utilities", "subsystem"),
    ("addin_installer", "subsystem"),
    ("langpib_config", "subsystem"),
    ("apps", "app"),
    ("tests", None),
    ("bench", None),
    ("fuzz", None),
]

PLATFORM = {"platform", "platform_io"}

# What a layer may use besides itself.
MAY_USE = {
    "platform": set(),
    "io_contract": {"platform"},
    "platform_io": {"platform", "io_contract"},
    "io_object": PLATFORM | {"io_contract"},
    "lan_driver": PLATFORM,
    "simulator": PLATFORM,
    "analyzer_server": PLATFORM | {"io_contract"},
    "subsystem": PLATFORM | {"io_contract", "analyzer_server"},
    "app": PLATFORM | {"io_contract", "io_object", "lan_driver", "simulator", "analyzer_server", "subsystem"},
}

# Directories with a use of their own beyond their layer's.
DIR_MAY_USE = {
    # The simulated instrument's I/O object serves the simulated analyzer.
    "simulator/sim_io": {"simulator"},
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".x")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def entry_of(path):
    """The (prefix, layer) of a path relative to the source root, or None."""
    best = None
    for prefix, layer in LAYER_OF_DIR:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, layer)
    return best


def allowed(user, used):
    """None when `user` may use `used` (both paths relative to the root), else why not."""
    u, d = entry_of(user), entry_of(used)
    if u is None or u[1] is None or d is None or d[1] is None:
        return None
    if u[1] == d[1] or d[1] in MAY_USE[u[1]]:
        return None
    for prefix, extra in DIR_MAY_USE.items():
        if (user == prefix or user.startswith(prefix + "/")) and d[1] in extra:
            return None
    return f"{u[1]} may not use {d[1]}"


def check_includes(root):
    problems = []
    for top, layer in LAYER_OF_DIR:
        base = os.path.join(root, top)
        if layer is None or not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                if entry_of(rel)[0] != top:
                    continue  # walked again under its own, longer prefix
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if not os.path.exists(os.path.join(root, target)):
                        continue  # beside the file, generated, or a system header
                    why = allowed(rel, target)
                    if why:
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append(f"{rel}:{line}: includes {target}: {why}")
    return problems


def check_links(links_file):
    problems = []
    with open(links_file, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 4:
                continue
            target, target_dir, dep, dep_dir = fields
            why = allowed(target_dir, dep_dir)
            if why:
                problems.append(f"{target} ({target_dir}) links {dep} ({dep_dir}): {why}")
    return problems


def main(argv):
    if len(argv) != 3 or argv[1] not in ("includes", "links"):
        print(__doc__, file=sys.stderr)
        return 2
    problems = check_includes(argv[2]) if argv[1] == "includes" else check_links(argv[2])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} use(s) across a layer the wrong way")
        return 1
    print(f"layers: no {argv[1]} cross a layer the wrong way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
