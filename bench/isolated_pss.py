#!/usr/bin/env python3
"""Memory of a group of processes as if they ran alone on the machine, and
the page-cache drop that idle_system.sh makes before each start.

  isolated_pss.py measure ROOT NAME=PID...
      The isolated PSS of the named processes: every resident page (by its
      frame number, from /proc/<pid>/pagemap) is counted once among them, a
      process's share being 1/n of it for the n mappings of the group that
      map it, so that what other programs of the machine map does not change
      the figure. Prints, per process, the isolated PSS split into the files
      under ROOT (the package's programs and libraries), the machine's other
      files and anonymous memory (heap, stacks); then the group's pages per
      file and anonymous memory. Sizes in KiB. Needs root: without
      CAP_SYS_ADMIN the kernel reports every frame number as 0.
  isolated_pss.py drop FOLDER
      Writes the files under FOLDER to disk and drops their pages from the
      page cache (posix_fadvise DONTNEED), so that a start reads them anew;
      pages that a running process maps stay.
"""
import array
import collections
import os
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def mappings(pid):
    """(start, end, path) of every mapping of pid that can hold pages."""
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            path = fields[5].strip() if len(fields) > 5 else ""
            # Guard areas and reserved heap hold nothing; the vsyscall page
            # cannot be read from pagemap.
            if fields[1].startswith("---") or path == "[vsyscall]":
                continue
            yield start, end, path


def frames(pid):
    """(frame number, path) of every resident page of pid."""
    with open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for start, end, path in mappings(pid):
            first, count = start // PAGE, (end - start) // PAGE
            entries = array.array("Q")
            entries.frombytes(os.pread(pagemap.fileno(), count * 8, first * 8))
            for entry in entries:
                if entry & PRESENT:
                    pfn = entry & PFN_MASK
                    if pfn == 0:
                        sys.exit("isolated_pss: no frame numbers in pagemap (needs root)")
                    yield pfn, path


def kind_of(path, root):
    if path == "" or path.startswith("["):
        return "anon"
    if path.endswith(" (deleted)"):
        path = path[: -len(" (deleted)")]
    return "own" if path.startswith(root) else "system"


def measure(root, named):
    pages = {}
    count = collections.Counter()
    for name, pid in named:
        pages[name] = list(frames(pid))
        count.update(pfn for pfn, _ in pages[name])
    kib = PAGE / 1024
    by_file = collections.Counter()
    print("process own system anon total")
    totals = collections.Counter()
    for name, _ in named:
        part = collections.Counter()
        for pfn, path in pages[name]:
            share = kib / count[pfn]
            part[kind_of(path, root)] += share
            label = "[anon]" if kind_of(path, root) == "anon" else path.replace(root, "/", 1)
            by_file[label] += share
        totals.update(part)
        print(name, *(f"{part[k]:.0f}" for k in ("own", "system", "anon")),
              f"{sum(part.values()):.0f}")
    print("total", *(f"{totals[k]:.0f}" for k in ("own", "system", "anon")),
          f"{sum(totals.values()):.0f}")
    print("file")
    for label, size in by_file.most_common():
        print(f"{size:.0f} {label}")


def drop(folder):
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def main(argv):
    if len(argv) >= 3 and argv[1] == "measure":
        root = argv[2].rstrip("/") + "/"
        named = [tuple(arg.split("=", 1)) for arg in argv[3:]]
        measure(root, [(name, int(pid)) for name, pid in named])
    elif len(argv) == 3 and argv[1] == "drop":
        drop(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
