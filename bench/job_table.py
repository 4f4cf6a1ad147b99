#!/usr/bin/env python3
"""One Markdown table of the real job's rounds (bench/real_job.sh's lines on
stdin): per screen, medians over the rounds with the spread (least-most) in
brackets. The ratios are of the medians. Frames are those each side really
has, of SECONDS x the frame rate the screen offered.

  bench/real_job.sh ... | bench/job_table.py SECONDS
"""
import statistics
import sys
from collections import defaultdict

seconds = float(sys.argv[1])
runs = defaultdict(lambda: defaultdict(list))  # screen -> who -> [{field: value}]
order = []
for line in sys.stdin:
    words = line.split()
    if len(words) < 3:
        continue
    screen, who = words[0], words[1]
    fields = {words[i]: words[i + 1] for i in range(2, len(words) - 1)}
    if screen not in runs:
        order.append(screen)
    runs[screen][who].append(fields)


def values(screen, who, field):
    return [float(run[field]) for run in runs[screen][who] if field in run]


def median(screen, who, field):
    v = values(screen, who, field)
    return statistics.median(v) if v else float("nan")


def spread(screen, who, field, form):
    v = values(screen, who, field)
    if not v:
        return "-"
    text = form.format(statistics.median(v))
    return text if min(v) == max(v) else f"{text} ({form.format(min(v))}-{form.format(max(v))})"


print("| screen -> video | CPU s/s: ours | ffmpeg | floor | ours / floor | ours / ffmpeg "
      "| real frames, ours / ffmpeg (of) | distinct pictures, ours / ffmpeg / floor "
      "| largest gap ms, ours / ffmpeg | peak MiB, ours / ffmpeg | display server s/s, ours / ffmpeg |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for screen in order:
    fps = float(screen.split("@")[1])
    video = runs[screen]["ours"][0].get("video", "?") if runs[screen]["ours"] else "?"
    ours, ffmpeg, floor = (median(screen, w, "CPU") for w in ("ours", "ffmpeg", "floor"))
    cells = [
        f"{screen} -> {video}",
        spread(screen, "ours", "CPU", "{:.3f}"),
        spread(screen, "ffmpeg", "CPU", "{:.3f}"),
        spread(screen, "floor", "CPU", "{:.3f}"),
        f"{ours / floor:.2f}x",
        f"{ours / ffmpeg:.2f}x",
        f"{spread(screen, 'ours', 'real', '{:.0f}')} / {spread(screen, 'ffmpeg', 'real', '{:.0f}')} ({seconds * fps:.0f})",
        " / ".join(spread(screen, w, "distinct", "{:.0f}") for w in ("ours", "ffmpeg", "floor")),
        " / ".join(spread(screen, w, "gap", "{:.0f}") for w in ("ours", "ffmpeg")),
        " / ".join(spread(screen, w, "peak", "{:.0f}") for w in ("ours", "ffmpeg")),
        " / ".join(spread(screen, w, "server", "{:.3f}") for w in ("ours", "ffmpeg")),
    ]
    print("| " + " | ".join(cells) + " |")
