#!/usr/bin/env python3
"""Writes the SHA-256 of each kernel's machine code, per architecture, as a C header.

Usage: kernel_digests.py OUTPUT CUOBJDUMP OBJECT...

The header defines XK_KERNEL_DIGESTS as the initialiser rows {kernel, symbol, arch, sha256},
sorted, each ending in a comma (see sass_listing.py for what each field holds), and
XK_KERNEL_DIGESTS_NOTE: empty, or why the list is empty. It is rewritten only when its content
changes, so an unchanged kernel rebuilds nothing.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sass_listing  # noqa: E402


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: kernel_digests.py OUTPUT CUOBJDUMP OBJECT...\n")
        return 2
    output, cuobjdump, objects = argv[1], argv[2], argv[3:]
    rows = []
    note = ""
    if not objects:
        note = "this build carries no NVIDIA device code"
    elif not cuobjdump or not os.access(cuobjdump, os.X_OK):
        note = "cuobjdump was not found when this was built (scripts/setup installs it)"
    else:
        cxxfilt = shutil.which("c++filt") or "c++filt"
        for f in sass_listing.read_sections(cuobjdump, objects, cxxfilt):
            rows.append((f.name, f.arch, f.symbol, f.sha256()))
        rows = sorted(set(rows))
    lines = [
        "// Generated at build time: the SHA-256 of each kernel's machine code per architecture.",
        "#pragma once",
        "#define XK_KERNEL_DIGESTS_NOTE " + c_string(note),
        "#define XK_KERNEL_DIGESTS \\",
    ]
    for name, arch, symbol, digest in rows:
        lines.append(f"  {{{c_string(name)}, {c_string(symbol)}, {c_string(arch)}, {c_string(digest)}}}, \\")
    lines.append("  /* end */")
    write_if_changed(output, "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
