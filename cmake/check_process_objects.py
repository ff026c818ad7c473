#!/usr/bin/env python3
"""Checks that every process-wide C++ object stays one per process across
the modules a program loads.

  check_process_objects.py PROGRAM...

An object with vague linkage (a static local of an inline function, its
guard, a static data member of a class template, an inline variable) is
defined in every module whose code uses it; the loader makes them one
object only where each module exports its definition. A module that keeps
its own copy hidden (visibility, -fvisibility-inlines-hidden, a version
script) gets a second singleton, a second registry or a second lock, which
nothing else reports. For each program, with the build's own shared
libraries it needs, every data object defined in two or more of its
modules must be exported by each of them. Reads the static symbol tables,
so the modules must not be stripped. Exits 1 and names each object that is
not.
"""
import os
import re
import subprocess
import sys

INTERNAL = re.compile(r"^_Z(St)?L\d|[A-Za-z0-9_]L\d+[A-Za-z_]")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def own_libraries(path):
    """The build's own shared libraries that path loads, by the loader's
    resolution (the libraries' own needs included), path's folder tree being
    the build's."""
    top = os.path.realpath(os.environ.get("ZV_BUILD_DIR", os.path.dirname(path)))
    libs = []
    for line in run("ldd", path).splitlines():
        parts = line.split("=>")
        if len(parts) != 2:
            continue
        lib = parts[1].split("(")[0].strip()
        if lib and os.path.realpath(lib).startswith(top + os.sep):
            libs.append(os.path.realpath(lib))
    return libs


def data_objects(path):
    """name -> exported (bool) of each data object that path defines: exported
    when its dynamic symbol table defines it with default visibility, which
    is what the loader binds the other modules' uses to."""
    objects, dynamic = {}, set()
    table = None
    for line in run("readelf", "-sW", path).splitlines():
        if line.startswith("Symbol table"):
            table = "dynsym" if "'.dynsym'" in line else "symtab"
            continue
        fields = line.split()
        if table is None or len(fields) < 8 or not fields[0].endswith(":"):
            continue
        kind, bind, vis, ndx, name = fields[3], fields[4], fields[5], fields[6], fields[7]
        name = name.split("@")[0]
        if kind not in ("OBJECT", "TLS") or ndx == "UND" or not name.startswith("_Z"):
            continue
        if table == "dynsym":
            if bind in ("GLOBAL", "WEAK", "UNIQUE") and vis == "DEFAULT":
                dynamic.add(name)
            continue
        # A name of internal linkage (an L before its length, "_ZL8name",
        # "_ZN5boost12interprocessL8ec_tableE") is one per module by the
        # language's own rules; a vtable or a type's name or info may be
        # copied (the runtime compares types by name).
        if INTERNAL.search(name) or name.startswith(("_ZTV", "_ZTI", "_ZTS", "_ZTT", "_ZTC")):
            continue
        objects[name] = False
    return {name: name in dynamic for name in objects}


def main(programs):
    if not programs:
        sys.exit(__doc__)
    failures = []
    for program in programs:
        modules = [os.path.realpath(program)] + own_libraries(program)
        seen = {}
        for module in modules:
            for name, exported in data_objects(module).items():
                seen.setdefault(name, []).append((module, exported))
        for name, defs in sorted(seen.items()):
            if len(defs) > 1 and not all(exported for _, exported in defs):
                hidden = ", ".join(os.path.basename(m) for m, e in defs if not e)
                failures.append(f"{os.path.basename(program)}: {name} is defined in "
                                f"{len(defs)} modules and not exported by {hidden}")
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"{len(programs)} programs: every object defined in several modules is one object")


if __name__ == "__main__":
    main(sys.argv[1:])
