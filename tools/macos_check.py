#!/usr/bin/env python3
"""Type-checks every unit of the macOS build on this Linux machine.

Reads the compile commands of a tree configured with -DTAVRIN_MACOS_CHECK=ON (macOS's sources
and tests) and runs each through clang with -fsyntax-only as macOS would see it: __APPLE__ and
__MACH__ defined, deployment target 11.0, libc++ with Apple's availability annotations, no
__linux__, __unix__ or __GLIBC__, and the headers of cmake/macos-shim/ searched first (they
declare what macOS has and glibc lacks and take away what macOS lacks). A unit fails on any
warning (the project's -Werror stays) and when one of our files includes a linux/ or asm/
header. Prints each failing unit with its messages, then a count; exits 1 when any failed.

usage: macos_check.py BUILD_DIR [--jobs N] [--filter SUBSTRING]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIM_DIR = os.path.join(SOURCE_DIR, "cmake", "macos-shim")

# What Apple's clang defines and what it does not, for an x86_64 or arm64 Mac alike.
MACOS_MACROS = [
    "-U__linux__", "-U__linux", "-Ulinux", "-U__gnu_linux__",
    "-U__unix__", "-U__unix", "-Uunix", "-U__ELF__",
    "-D__APPLE__=1", "-D__MACH__=1", "-D__APPLE_CC__=6000",
    "-D__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__=110000",
]
# Headers of these folders exist only on Linux.
LINUX_ONLY_DIRS = re.compile(r"/(linux|asm|asm-generic)/[^/]+")
# Our own files: the include check looks only at what these include.
OWN_DIRS = [os.path.join(SOURCE_DIR, d) + os.sep for d in ("src", "tests", "bench", "tools")]


def own(path):
    real = os.path.realpath(path)
    return any(real.startswith(d) for d in OWN_DIRS)


def rel(path):
    real = os.path.realpath(path)
    return os.path.relpath(real, SOURCE_DIR) if real.startswith(SOURCE_DIR + os.sep) else path


def macos_command(entry):
    """The entry's compile command turned into a macOS type check (-H lists the includes)."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize") or a.startswith("-march"):
            continue
        out.append(a)
    cxx = not entry["file"].endswith(".c")
    compiler = ["clang++", "-stdlib=libc++"] if cxx else ["clang"]
    return compiler + ["-isystem", SHIM_DIR] + MACOS_MACROS + out + ["-fsyntax-only", "-H"]


def include_line(parent, header):
    """The line of parent that includes header, found by the header's name."""
    name = re.escape(header.split("/include/", 1)[-1] if "/include/" in header else header)
    tail = re.escape(os.path.basename(header))
    try:
        with open(parent, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                if line.lstrip().startswith("#") and "include" in line and (
                        re.search(name, line) or re.search(tail, line)):
                    return n
    except OSError:
        pass
    return 0


def check(entry):
    """Runs one unit; returns (file, [messages])."""
    cmd = macos_command(entry)
    proc = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    messages = []
    stack = [entry["file"]]  # stack[d] is the file at include depth d
    reported = set()
    in_guard_list = False
    for line in proc.stderr.splitlines():
        if line.startswith("Multiple include guards may be useful for:"):
            in_guard_list = True
            continue
        m = re.match(r"^(\.+) (.*)$", line)
        if m and not in_guard_list:
            depth, header = len(m.group(1)), m.group(2)
            del stack[depth:]
            parent = stack[-1] if stack else entry["file"]
            stack.append(header)
            if LINUX_ONLY_DIRS.search(header) and own(parent) and (parent, header) not in reported:
                reported.add((parent, header))
                at = include_line(parent, header)
                short = LINUX_ONLY_DIRS.search(header).group(0).lstrip("/")
                messages.append(f"{rel(parent)}:{at}: error: includes <{short}>, which macOS does not have")
            continue
        if in_guard_list:
            continue
        messages.append(line)
    if proc.returncode != 0 and not messages:
        messages.append(f"clang exited with status {proc.returncode}")
    failed = proc.returncode != 0 or any(": error:" in m or ": warning:" in m for m in messages)
    return entry["file"], messages if failed else []


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--filter", default="", help="check only units whose path contains this")
    opts = ap.parse_args()
    with open(os.path.join(opts.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    # A source compiled twice with other definitions (an emulated build of the same unit) is
    # checked each way; the same source in several targets with the same definitions, once.
    seen = set()
    units = []
    for e in entries:
        args = e.get("arguments") or shlex.split(e["command"])
        key = (e["file"], tuple(a for a in args if a.startswith("-D")))
        if opts.filter not in e["file"] or key in seen:
            continue
        seen.add(key)
        units.append(e)
    if not units:
        print("macos: no units to check", file=sys.stderr)
        return 2
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        for path, messages in pool.map(check, units):
            if messages:
                failed.append(path)
                print(f"--- {rel(path)}")
                print("\n".join(messages))
    own_units = sum(1 for e in units if own(e["file"]))
    print(f"macos: {len(units) - len(failed)} of {len(units)} units pass "
          f"({own_units} of ours, {len(units) - own_units} of lwIP or generated)")
    for path in failed:
        print(f"macos: FAILED {rel(path)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
