"""Rules for the machine code of every kernel the build carries (checked by device_code_test.py).

Every kernel, on every architecture: no local memory, that is no LDL or STL. A spilled register,
or an array the compiler could not keep in registers, goes through memory on every use: it slows
a peak-rate kernel and, in a check kernel, moves through memory the data the check means to hold
in registers.

A kernel declared as tensor-core (TENSOR_CORE below) names the instructions its work must run on
and the architectures that have them. On each of these its code must contain at least one of the
instructions; on every other architecture the build carries, its code must trap (BPT.TRAP), so
that a card without them fails the launch loudly instead of computing something else, unless the
rule names the architecture among those where the kernel returns at once (`returns_on`): there
its code must hold none of the instructions.

A kernel declared in REQUIRED must hold at least one of the named instructions on every
architecture the build carries (the di/dt loads must sleep with NANOSLEEP rather than spin, or
their idle half draws current; the thermal hammer must load and store).

To add a kernel: one TensorCoreRule (or InstructionRule) line, naming the kernel as
sass_listing.short_name gives it (the function's name without namespaces or parameters; a template
instance as "name<args>"), or "name<" for every instance of a template.
"""

from dataclasses import dataclass

# Architectures, as 10 x major + minor, whose tensor cores run each kind of warp matrix
# instruction: HMMA and IMMA from sm_75 (m8n8k16 s8, m8n8k32 s4, m16n8k8 f16); the m16n8k32 s8,
# m16n8k64 s4 and m16n8k16 shapes, bf16, tf32 and sparse IMMA from sm_80; FP8 from sm_89 (QMMA
# on sm_89 and sm_120; the compiler runs it on HMMA on sm_90 and sm_100).
TENSOR_ARCHS = (75, 80, 86, 87, 88, 89, 90, 100, 103, 110, 120, 121)
FROM_SM80 = tuple(a for a in TENSOR_ARCHS if a >= 80)
FROM_SM89 = tuple(a for a in TENSOR_ARCHS if a >= 89)

LOCAL_MEMORY = ("LDL", "STL")
TRAP = "BPT.TRAP"


@dataclass(frozen=True)
class TensorCoreRule:
    kernel: str          # short name, or "name<" for every instance of a template
    instructions: tuple  # opcodes that count: "HMMA", "IMMA", "IMMA.SP" (every part must appear)
    archs: tuple         # the architectures that have them
    returns_on: tuple = ()  # architectures where the kernel returns without its work instead of trapping

    def names(self, name):
        return name == self.kernel or (self.kernel.endswith("<") and name.startswith(self.kernel))

    def counts(self, opcode):
        parts = opcode.split(".")
        for wanted in self.instructions:
            w = wanted.split(".")
            if parts[0] == w[0] and all(p in parts[1:] for p in w[1:]):
                return True
        return False


TENSOR_CORE = [
    # The exact checks' tile kernels and the GEMM backend's matrix kernels (modules/compute/).
    TensorCoreRule("exactS8K16", ("IMMA",), TENSOR_ARCHS),
    TensorCoreRule("exactS4K32", ("IMMA",), TENSOR_ARCHS),
    TensorCoreRule("exactS8K32", ("IMMA",), FROM_SM80),
    TensorCoreRule("exactS4K64", ("IMMA",), FROM_SM80),
    TensorCoreRule("mmaF16K8", ("HMMA",), TENSOR_ARCHS),
    TensorCoreRule("mmaK16Half", ("HMMA",), FROM_SM80),
    TensorCoreRule("mmaK16Bf16", ("HMMA",), FROM_SM80),
    TensorCoreRule("mmaTf32K8", ("HMMA",), FROM_SM80),
    TensorCoreRule("mmaFp8K32E4m3", ("QMMA", "HMMA"), FROM_SM89),
    TensorCoreRule("mmaFp8K32E5m2", ("QMMA", "HMMA"), FROM_SM89),
    TensorCoreRule("fp16ExactMma", ("HMMA",), FROM_SM80),
    TensorCoreRule("fp16AccumMma", ("HMMA",), FROM_SM80),
    TensorCoreRule("fp16ExactWgmma", ("HGMMA",), (90,)),  # built for sm_90a alone
    # The FP16 ladder's SM-recording variant of the exact FP16 check's kernel.
    TensorCoreRule("fp16LadderSmMma", ("HMMA",), FROM_SM80),
    # The peak-rate kernels (modules/silicon/): FP64 matrix work runs on DMMA (m16n8k8 from sm_90);
    # the int4 kernels return at once on 10.x and 12.x, which the perf plan never gives int4.
    TensorCoreRule("peakDmma64", ("DMMA",), FROM_SM80),
    TensorCoreRule("peakDmma64k8", ("DMMA",), tuple(a for a in TENSOR_ARCHS if a >= 90)),
    TensorCoreRule("peakMmaTf32", ("HMMA",), FROM_SM80),
    TensorCoreRule("peakMmaF16", ("HMMA",), FROM_SM80),
    TensorCoreRule("peakMmaF16K8", ("HMMA",), TENSOR_ARCHS),
    TensorCoreRule("peakMmaBf16", ("HMMA",), FROM_SM80),
    TensorCoreRule("peakMmaS8", ("IMMA",), FROM_SM80),
    TensorCoreRule("peakMmaS8K16", ("IMMA",), TENSOR_ARCHS),
    TensorCoreRule("peakMmaS4", ("IMMA",), tuple(a for a in FROM_SM80 if a < 100),
                   returns_on=tuple(a for a in TENSOR_ARCHS if a >= 100)),
    TensorCoreRule("peakMmaS4K32", ("IMMA",), tuple(a for a in TENSOR_ARCHS if a < 100),
                   returns_on=tuple(a for a in TENSOR_ARCHS if a >= 100)),
    TensorCoreRule("peakMmaE4m3", ("QMMA", "HMMA"), FROM_SM89),
    # Built for their architectures alone: the warpgroup kernels for sm_90a, the tensor-memory ones
    # for sm_100a and sm_103a (which has no int8 form, so kernel 24 traps there), the block-scaled
    # warp kernels for the 12.x family.
    TensorCoreRule("wgmmaPeak<", ("HGMMA", "IGMMA", "QGMMA"), (90,)),
    *[TensorCoreRule(f"tcgen05Peak<{k}>", ("UTCHMMA", "UTCQMMA", "UTCOMMA"), (100, 103))
      for k in (20, 21, 22, 23, 25, 26, 27, 28, 29, 30)],
    TensorCoreRule("tcgen05Peak<24>", ("UTCIMMA",), (100,)),
    TensorCoreRule("blockScaledPeak<", ("QMMA", "OMMA"), (120, 121)),
    # The sparse check's kernel (modules/silicon/): the 2:4 sparse s8 m16n8k64 product, saturating.
    TensorCoreRule("sparseMmaKernel", ("IMMA.SP.16864.S8.S8.SAT",), FROM_SM80),
    # The soak's tensor heaters (modules/soak/kernels/): the register-MMA recipes' kernels (TF32,
    # FP16 and FP64 matrix work from sm_80; the short-K kernels and the accumulate probe from sm_75),
    # the plain tensor heaters (FP16 from sm_80, E4M3 from sm_89), the warpgroup heater for sm_90a and
    # the tensor-memory heater for sm_100a and sm_103a.
    *[TensorCoreRule(f"mmaHeatKernel<{step}>", ("HMMA",), FROM_SM80) for step in (0, 1, 2, 4, 5)],
    TensorCoreRule("mmaHeatKernel<3>", ("DMMA",), FROM_SM80),
    TensorCoreRule("mmaK4HeatKernel", ("HMMA",), TENSOR_ARCHS),
    TensorCoreRule("mmaK8HeatKernel", ("HMMA",), TENSOR_ARCHS),
    TensorCoreRule("mmaAccumulateRateProbe<", ("HMMA",), TENSOR_ARCHS),
    TensorCoreRule("tensorHeatKernel<", ("HMMA",), FROM_SM80),
    TensorCoreRule("fp8TensorHeatKernel<", ("QMMA", "HMMA"), FROM_SM89),
    TensorCoreRule("wgmmaHeatKernel<", ("HGMMA",), (90,)),
    TensorCoreRule("tcgen05HeatKernel<", ("UTCHMMA", "UTCQMMA"), (100, 103)),
    # Test kernels (tests/support/): every warp matrix shape, and an m16n8k32 s8 tile product.
    TensorCoreRule("mmaShapesKernel", ("HMMA", "IMMA"), TENSOR_ARCHS),
    TensorCoreRule("immaGemmKernel", ("IMMA",), FROM_SM80),
    TensorCoreRule("immaGemmWrongPackingKernel", ("IMMA",), FROM_SM80),
    # The di/dt burn's tensor load (modules/pulse/): m16n8k8 f16 products.
    TensorCoreRule("didtModulated<4>", ("HMMA",), TENSOR_ARCHS),
]


@dataclass(frozen=True)
class InstructionRule:
    kernel: str          # short name, or "name<" for every instance of a template
    instructions: tuple  # opcodes that count (the first part of an opcode: "NANOSLEEP")

    def names(self, name):
        return name == self.kernel or (self.kernel.endswith("<") and name.startswith(self.kernel))


REQUIRED = [
    # The di/dt burn's modulated loads (modules/pulse/): the idle half of each period sleeps.
    InstructionRule("didtModulated<", ("NANOSLEEP",)),
    # The thermal-locate hammer (modules/memory/): its volatile reads and writes of the faulty cells
    # are the whole of its work; code without a load or without a store hammers nothing.
    InstructionRule("thermalHammerKernel", ("LDG", "LD")),
    InstructionRule("thermalHammerKernel", ("STG", "ST")),
]


@dataclass(frozen=True)
class Violation:
    arch: str
    kernel: str
    rule: str  # "local memory", "no tensor instruction", "no trap", "tensor instruction where it returns"
    #            or "missing instruction"
    detail: str

    def __str__(self):
        return f"{self.kernel} on {self.arch}: {self.rule} ({self.detail})"


def check(functions, tensor_rules=None, required=None):
    """The violations of the rules by the functions (sass_listing.SassFunction)."""
    rules = TENSOR_CORE if tensor_rules is None else tensor_rules
    needs = (REQUIRED if tensor_rules is None else []) if required is None else required
    found = []
    for f in functions:
        local = sorted({op for op in f.opcodes if op.split(".")[0] in LOCAL_MEMORY})
        if local:
            found.append(Violation(f.arch, f.name, "local memory", " ".join(local)))
        for rule in rules:
            if not rule.names(f.name):
                continue
            if f.arch_number() in rule.archs:
                if not any(rule.counts(op) for op in f.opcodes):
                    found.append(Violation(f.arch, f.name, "no tensor instruction",
                                           "none of " + " ".join(rule.instructions)))
            elif f.arch_number() in rule.returns_on:
                if any(rule.counts(op) for op in f.opcodes):
                    found.append(Violation(f.arch, f.name, "tensor instruction where it returns",
                                           "this architecture has no " + " ".join(rule.instructions)))
            elif not any(op.startswith(TRAP) for op in f.opcodes):
                found.append(Violation(f.arch, f.name, "no trap",
                                       "this architecture has no " + " ".join(rule.instructions)))
        for rule in needs:
            if rule.names(f.name) and not any(op.split(".")[0] in rule.instructions for op in f.opcodes):
                found.append(Violation(f.arch, f.name, "missing instruction", "none of " + " ".join(rule.instructions)))
    return found


def unmatched(functions, tensor_rules=None, required=None):
    """Rules that name no kernel of the functions."""
    rules = TENSOR_CORE if tensor_rules is None else tensor_rules
    needs = (REQUIRED if tensor_rules is None else []) if required is None else required
    return [r.kernel for r in list(rules) + list(needs) if not any(r.names(f.name) for f in functions)]
