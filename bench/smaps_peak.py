#!/usr/bin/env python3
"""Where a running process's memory goes at its peak: samples
/proc/PID/smaps every 0.2 s until the process ends and prints the resident
memory of the sample with the most, by kind (libraries' pages, heap and
anonymous memory, System V shared memory such as the screen grabber's frames, stacks).

    python3 bench/smaps_peak.py PID
"""
import os
import re
import sys
import time

MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def kind(name):
    if "SYSV" in name:
        return "shared memory"
    if name.endswith(".so") or ".so." in name:
        return "libraries"
    if name in ("", "[heap]"):
        return "heap and anonymous"
    if name.startswith("[stack"):
        return "stacks"
    return "other"


def sample(pid):
    kinds, current = {}, "other"
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            if MAPPING.match(line):
                fields = line.split(None, 5)
                current = kind(fields[5].strip() if len(fields) > 5 else "")
            elif line.startswith("Rss:"):
                kinds[current] = kinds.get(current, 0) + int(line.split()[1])
    return kinds


def main():
    pid = sys.argv[1]
    peak = {}
    while os.path.exists(f"/proc/{pid}"):
        try:
            kinds = sample(pid)
        except (FileNotFoundError, ProcessLookupError):
            break
        if sum(kinds.values()) > sum(peak.values()):
            peak = kinds
        time.sleep(0.2)
    parts = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(peak.items(), key=lambda kv: -kv[1]) if v >= 512)
    print(f"peak resident {sum(peak.values()) / 1024:.1f} MiB: {parts}")


if __name__ == "__main__":
    main()
