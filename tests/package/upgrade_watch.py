"""Watches a scratch root's agent for the upgrade test, every 100 ms:

- the stretches with no process of the agent program running (its file, or
  that file replaced: "(deleted)") once one has run: the longest and the
  current one, in ms, rewritten into GAPS as "<longest> <current>";
- each registration the hub prints ("task-register ..." in HUB_OUTPUT),
  appended to REGISTRATIONS as "<seconds since boot> <the line>", the time
  it was seen, so that a registration can be matched with the agent process
  that was running then.

    upgrade_watch.py AGENT_PROGRAM HUB_OUTPUT GAPS REGISTRATIONS
Runs until it is killed.
"""
import os
import sys
import time

program, hub_output, gaps_path, registrations_path = sys.argv[1:5]
names = {program, program + " (deleted)"}


def agent_runs():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/" + entry + "/exe") in names:
                    return True
            except OSError:
                pass
    return False


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def write_whole(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


longest = 0.0
gap_start = None
ever = False
seen = 0
partial = b""
while True:
    now = time.monotonic()
    if agent_runs():
        ever = True
        if gap_start is not None:
            longest = max(longest, now - gap_start)
            gap_start = None
    elif ever and gap_start is None:
        gap_start = now
    current = 0.0 if gap_start is None else now - gap_start
    write_whole(gaps_path, "%d %d\n" % (longest * 1000, current * 1000))
    try:
        with open(hub_output, "rb") as f:
            f.seek(seen)
            chunk = f.read()
    except OSError:
        chunk = b""
    seen += len(chunk)
    lines = (partial + chunk).split(b"\n")
    partial = lines.pop()
    stamp = uptime()
    with open(registrations_path, "a") as out:
        for line in lines:
            if line.startswith(b"task-register "):
                out.write("%.2f %s\n" % (stamp, line.decode(errors="replace")))
    time.sleep(0.1)
