"""Reads the machine code of built NVIDIA device objects.

Two readings of the same code, used by the build (kernel_digests.py) and by the device-code test
(tests/device_code/), which holds each to the other:
- `read_objects` disassembles through `cuobjdump -sass`: every kernel of every architecture an
  object carries becomes one `SassFunction`: the architecture of its code as the object names it
  ("sm_86", "sm_90a", "sm_120f"), the mangled symbol, the name a reader knows it by
  (`short_name`), the instructions' opcodes in order ("IMAD.MOV.U32", "HMMA.16816.F32") and the
  machine code itself (the instruction words as the card reads them, little-endian), whose
  SHA-256 is the kernel's digest. Disassembly is slow: the program's own library lists about
  170 MB and takes minutes of one core.
- `read_sections` reads each kernel's machine code from its cubin's `.text.<symbol>` section as
  `cuobjdump -elf` prints it (a second or two): the same instruction words, so the same digest,
  without the opcodes.

The disassembly of a built object is itself a build product: `sass_listing.py OUTPUT CUOBJDUMP
OBJECT` writes the object's functions to OUTPUT (`save`), and the device-code test reads them
back (`load`), so an object is disassembled once each time it changes, not at every test run.
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

_ARCH = re.compile(r"^\s*arch = (sm_\w+)\s*$")
_FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
_MEMBER = re.compile(r"^member (.*):\s*$")
_INSTRUCTION = re.compile(r"^\s*/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P[T0-9]+\s+)?([A-Z][A-Z0-9_.]*)")
_WORD = re.compile(r"/\* (0x[0-9a-f]{16}) \*/")


@dataclass
class SassFunction:
    source: str  # the object (or archive member) it came from
    arch: str
    symbol: str
    name: str = ""
    opcodes: list = field(default_factory=list)
    words: list = field(default_factory=list)

    def machine_code(self):
        return b"".join(struct.pack("<Q", w) for w in self.words)

    def sha256(self):
        return hashlib.sha256(self.machine_code()).hexdigest()

    def arch_number(self):
        """'sm_90a' -> 90."""
        return int(re.match(r"sm_(\d+)", self.arch).group(1))


_INSTRUCTIONS = re.compile(r"^[ \t]*/\*[0-9a-f]{4,}\*/[ \t]+(?:@!?U?P[T0-9]+[ \t]+)?([A-Z][A-Z0-9_.]*)", re.M)


def _headers(text):
    """The lines that open a part of a listing, in order: (start, end, kind, value), kind 0 for an
    archive member, 1 for an architecture's code, 2 for a function. A line is found by the text
    each of them must hold, then read whole: a search line by line takes seconds."""
    found = {}
    for needle in ("member ", "arch = ", "Function : "):
        at = text.find(needle)
        while at != -1:
            start = text.rfind("\n", 0, at) + 1
            end = text.find("\n", at)
            end = len(text) if end == -1 else end
            if start not in found:
                line = text[start:end]
                for kind, pattern in enumerate((_MEMBER, _ARCH, _FUNCTION)):
                    m = pattern.match(line)
                    if m:
                        found[start] = (start, end, kind, m.group(1))
                        break
            at = text.find(needle, end)
    return [found[k] for k in sorted(found)]


def parse_listing(text, source=""):
    """The functions of one `cuobjdump -sass` listing. Each function's lines, up to the next line
    that opens a member, an architecture or a function, are searched as one text: the program's
    listing has millions of lines."""
    functions = []
    arch = ""
    member = source
    headers = _headers(text)
    for i, (_, end, kind, value) in enumerate(headers):
        if kind == 0:
            member = value
        elif kind == 1:
            arch = value
        else:
            body = text[end:headers[i + 1][0] if i + 1 < len(headers) else len(text)]
            f = SassFunction(member, arch, value)
            f.opcodes = _INSTRUCTIONS.findall(body)
            f.words = [int(w, 16) for w in _WORD.findall(body)]
            functions.append(f)
    return functions


def short_name(demangled):
    """'xk::cuda_kernels::addKernel(xk::AddKernelArgs)' -> 'addKernel'; a template instance keeps
    its arguments ('mmaHeatKernel<0>'); an unmangled symbol stays as it is."""
    text = demangled.replace("(anonymous namespace)", "anonymous")
    depth = 0
    end = len(text)
    for i, ch in enumerate(text):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            end = i
            break
    head = text[:end]
    depth = 0
    start = 0
    i = 0
    while i < len(head):
        if head[i] == "<":
            depth += 1
        elif head[i] == ">":
            depth -= 1
        elif depth == 0 and head.startswith("::", i):
            start = i + 2
            i += 1
        elif depth == 0 and head[i] == " ":
            start = i + 1  # the return type the demangler writes before a template instance
        i += 1
    return head[start:]


def demangle(cxxfilt, symbols):
    """The demangled symbols, in order; the symbols themselves when c++filt cannot be run."""
    if not symbols:
        return []
    try:
        out = subprocess.run([cxxfilt], input="\n".join(symbols) + "\n", capture_output=True, text=True,
                             check=True)
        lines = out.stdout.splitlines()
        if len(lines) == len(symbols):
            return lines
    except (OSError, subprocess.CalledProcessError):
        pass
    return list(symbols)


def _listing(cuobjdump, path):
    out = subprocess.run([cuobjdump, "-sass", path], capture_output=True, text=True)
    if out.returncode != 0 and "does not contain device code" not in out.stderr:
        raise RuntimeError(f"{cuobjdump} -sass {path} failed: {out.stderr.strip()}")
    return parse_listing(out.stdout, path)


def read_objects(cuobjdump, objects, cxxfilt="c++filt"):
    """Every kernel of every architecture the objects (object files, archives, executables) carry,
    in the objects' order. The objects are disassembled side by side."""
    with ThreadPoolExecutor(max_workers=max(1, min(len(objects), os.cpu_count() or 1))) as pool:
        listings = list(pool.map(lambda path: _listing(cuobjdump, path), objects))
    functions = [f for listing in listings for f in listing]
    for f, name in zip(functions, demangle(cxxfilt, [f.symbol for f in functions])):
        f.name = short_name(name)
    return functions



_ELF_ENTRY = re.compile(r"^Fatbin (elf|ptx) code:")
_SECTION_WORD = re.compile(r"0x([0-9a-f]{8})")


def parse_elf_dump(text, source=""):
    """The kernels' machine code in one `cuobjdump -elf` dump: each cubin's arch line, then each
    .text.<symbol> section printed as 32-bit little-endian words, four to a line, up to a blank
    line."""
    functions = []
    arch = ""
    in_elf = False
    current = None
    halves = []
    member = source

    def close():
        nonlocal current, halves
        if current is not None:
            if len(halves) % 2:
                raise RuntimeError(f"{member}: the section of {current.symbol} is not whole instruction words")
            current.words = [halves[i] | halves[i + 1] << 32 for i in range(0, len(halves), 2)]
            functions.append(current)
        current, halves = None, []

    for line in text.splitlines():
        if current is not None:
            if line.startswith("lmem="):
                continue
            if line.startswith("0x"):
                halves.extend(int(w, 16) for w in _SECTION_WORD.findall(line))
                continue
            close()
        m = _MEMBER.match(line)
        if m:
            member = m.group(1)
            continue
        m = _ELF_ENTRY.match(line)
        if m:
            in_elf = m.group(1) == "elf"
            continue
        m = _ARCH.match(line)
        if m:
            arch = m.group(1)
            continue
        if in_elf and line.startswith(".text."):
            current = SassFunction(member, arch, line[len(".text."):].strip())
    close()
    return functions


def read_sections(cuobjdump, objects, cxxfilt="c++filt"):
    """Every kernel of every architecture the objects carry, as `SassFunction`s without opcodes,
    from the .text.<symbol> sections `cuobjdump -elf` prints (a second or two for the program's
    library)."""
    functions = []
    for path in objects:
        out = subprocess.run([cuobjdump, "-elf", path], capture_output=True, text=True)
        if out.returncode != 0 and "does not contain device code" not in out.stderr:
            raise RuntimeError(f"{cuobjdump} -elf {path} failed: {out.stderr.strip()}")
        functions.extend(parse_elf_dump(out.stdout, path))
    for f, name in zip(functions, demangle(cxxfilt, [f.symbol for f in functions])):
        f.name = short_name(name)
    return functions


# The format of a saved listing: {"format": LISTING_FORMAT, "functions": [...]}, each function its
# fields, with its machine code as one hex string (the instruction words, little-endian).
LISTING_FORMAT = "xk-sass-listing-1"


def save(functions, path):
    """Writes the functions to path (through a temporary file, so that a listing is whole or
    absent)."""
    rows = [{"source": f.source, "arch": f.arch, "symbol": f.symbol, "name": f.name, "opcodes": f.opcodes,
             "code": f.machine_code().hex()} for f in functions]
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump({"format": LISTING_FORMAT, "functions": rows}, out, separators=(",", ":"))
    os.replace(tmp, path)


def load(path):
    """The functions `save` wrote to path; a RuntimeError names the file when it is not such a
    listing."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if not isinstance(doc, dict) or doc.get("format") != LISTING_FORMAT:
            raise ValueError("not a saved listing")
        functions = []
        for row in doc["functions"]:
            f = SassFunction(row["source"], row["arch"], row["symbol"], row["name"], list(row["opcodes"]))
            code = bytes.fromhex(row["code"])
            if len(code) % 8:
                raise ValueError(f"the code of {f.symbol} is not whole instruction words")
            f.words = [w for (w,) in struct.iter_unpack("<Q", code)]
            functions.append(f)
        return functions
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RuntimeError(f"{path}: {e}") from None


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: sass_listing.py OUTPUT CUOBJDUMP OBJECT\n")
        return 2
    output, cuobjdump, obj = argv[1:]
    try:
        save(read_objects(cuobjdump, [obj]), output)
    except (OSError, RuntimeError) as e:
        sys.stderr.write(f"sass_listing: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
