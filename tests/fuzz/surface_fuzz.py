"""A fuzzer of the module's whole Python surface, for tests/fuzz/fuzzrunner.py.

It finds what to call by introspection: every function of the module, and of
every class its constructors, methods, static methods, property getters and
setters, with the overloads and parameter types their pybind11 signatures give.
A binding added to the module is called without a list to keep here.

A case makes a few small contexts and calls targets drawn from the catalogue
with arguments drawn from the seed: well-typed values with edge values (0, -1,
huge ints, NaN, inf, empty and long sequences, odd shapes), and wrong ones (None,
other types, numpy arrays of every dtype, order and dimension, masked, object
and structured arrays, memoryviews, array.array, sequences that make their items
as they are read, objects that raise in their protocol methods, objects of the
module made on another context, default-constructed objects, mutated saved
bytes). Each statement is recorded with case.trace() and then run from that
same source, so a reproducer is the case itself.

A call must return or raise an Exception; the runner reports the rest (a crash,
an abort, a SystemError, a hang, a sanitizer report). Every file name drawn lies
inside the batch's folder (the working folder): relative names without '..', or
absolute names under the working folder.
"""

import gc
import math
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

from fuzzrunner import preloaded_sanitizer

FUZZ_DIR = Path(__file__).resolve().parent
REPO_ROOT = FUZZ_DIR.parent.parent
MODULE_NAME = "_pyvostrinelite_cppwrappers"
INTERNAL_FLAGS_HEADER = REPO_ROOT / "src" / "hebase" / "utils" / "InternalFlags.h"

PREAMBLE = f"""import sys
sys.path.insert(0, {str(FUZZ_DIR)!r})
import warnings
warnings.simplefilter("ignore")
import _pyvostrinelite_cppwrappers as vm
from surface_helpers import *"""

CALLS_PER_CASE = (20, 60)
UNDER_SANITIZER = preloaded_sanitizer(os.environ) is not None

# ---------------------------------------------------------------- the catalogue

SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w*)\((?P<params>.*)\) -> (?P<result>.+)$")
NOT_TARGETS = {"__new__", "__init__", "__init_subclass__", "__subclasshook__", "__class__",
               "__module__", "__doc__", "__dict__", "__weakref__", "__members__", "__entries"}
PRIMITIVES = {"int", "float", "complex", "bool", "str", "bytes", "buffer", "object", "dict",
              "slice", "handle", "none", "iterator", "iterable", "sequence", "list", "tuple",
              "set", "capsule", "args", "kwargs", "function", "callable", "memoryview", "bytearray"}


@dataclass
class Param:
    name: str
    type: tuple
    optional: bool
    text: str = ""  # the type as the signature writes it


@dataclass
class Target:
    """One thing to call: kind is function, constructor, static, method, getter or setter."""

    kind: str
    owner: object
    name: str
    overloads: list = field(default_factory=list)  # of [Param], self left out
    result: list = field(default_factory=list)  # result type texts, one per overload

    def label(self):
        return f"{self.owner.__name__}.{self.name}" if self.owner is not None else self.name


def split_top_level(text):
    """Splits at the commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "[(<{":
            depth += 1
        elif char in "])>}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def parse_type(text, module):
    """A type text of a pybind11 signature as a tuple: (primitive,), ('class', cls),
    ('enum', cls), ('seq', item), ('array', dtype), ('optional', item), ('union', items)."""
    text = text.strip()
    generic = re.match(r"^(?:typing\.)?(\w+)\[(.*)\]$", text)
    if text.startswith("numpy.ndarray"):
        dtype = re.search(r"numpy\.(\w+)", text[len("numpy.ndarray"):])
        return ("array", dtype.group(1) if dtype else None)
    if text.startswith("std::vector<"):
        inner = split_top_level(text[len("std::vector<"):-1])[0]
        return ("seq", parse_type(inner, module))
    if generic and not text.startswith("numpy"):
        kind, inner = generic.group(1).lower(), split_top_level(generic.group(2))
        if kind == "optional":
            return ("optional", parse_type(inner[0], module))
        if kind == "union":
            return ("union", tuple(parse_type(part, module) for part in inner))
        if kind in ("list", "sequence", "iterable", "iterator", "set", "tuple"):
            return ("seq", parse_type(inner[0], module) if inner else ("object",))
        return ("object",)
    name = re.split(r"\.|::", text)[-1]
    if name.lower() in PRIMITIVES:
        lowered = name.lower()
        return ("seq", None) if lowered in ("iterable", "iterator", "sequence", "list", "tuple") \
            else (lowered,)
    # A class of another module is named with that module: "_module.Class".
    owner = sys.modules.get(text.rpartition(".")[0], module) if "." in text else module
    cls = getattr(owner, name, None)
    if isinstance(cls, type):
        return ("enum", cls) if hasattr(cls, "__members__") else ("class", cls)
    return ("object",)


def parse_param(text, module):
    name, _, rest = text.partition(": ")
    type_text, has_default, _ = rest.partition(" = ")
    return Param(name.strip(), parse_type(type_text, module), bool(has_default), type_text.strip())


def not_understood(targets):
    """What the fuzzer could only call blindly: targets whose docstring gave no
    signature (other than classes without a constructor), and parameters of a
    type it does not know."""
    found = []
    for target in targets:
        if not target.overloads and not (target.kind == "constructor" and no_constructor(target.owner)):
            found.append(target.label())
        for overload in target.overloads:
            found += [f"{target.label()}({param.name}: {param.text})" for param in overload
                      if param.type == ("object",) and param.text != "object"]
    return found


def no_constructor(cls):
    """A pybind11 class bound without py::init keeps the base __init__, which refuses."""
    return not (getattr(cls.__init__, "__doc__", "") or "").startswith("__init__(")


def parse_overloads(doc, module, drop_self):
    """The overloads a pybind11 docstring announces, each a list of Param."""
    overloads, results = [], []
    for line in (doc or "").splitlines():
        match = SIGNATURE.match(line.strip())
        if not match or match.group("params").startswith("*args"):
            continue
        params = [parse_param(part, module) for part in split_top_level(match.group("params"))
                  if not part.startswith("*")]
        if drop_self and params:
            params = params[1:]
        overloads.append(params)
        results.append(match.group("result").strip())
    return overloads, results


def is_enum(cls):
    return hasattr(cls, "__members__")


def class_targets(module, cls):
    constructor = Target("constructor", cls, "__init__",
                         *parse_overloads(getattr(cls.__init__, "__doc__", ""), module, True))
    targets = [constructor]
    for attr, value in vars(cls).items():
        if attr in NOT_TARGETS or isinstance(value, cls):
            continue
        if isinstance(value, property):
            if attr.startswith("__"):
                continue
            getter_doc = getattr(value.fget, "__doc__", "")
            targets.append(Target("getter", cls, attr, *parse_overloads(getter_doc, module, True)))
            if value.fset is not None:
                targets.append(Target("setter", cls, attr,
                                      *parse_overloads(value.fset.__doc__, module, True)))
        elif isinstance(value, staticmethod):
            targets.append(Target("static", cls, attr,
                                  *parse_overloads(value.__func__.__doc__, module, False)))
        elif callable(value):
            targets.append(Target("method", cls, attr,
                                  *parse_overloads(getattr(value, "__doc__", ""), module, True)))
    return targets


def walk(module):
    """Every target of a module, found by introspection, in a fixed order."""
    targets = []
    for name in sorted(dir(module)):
        if name.startswith("_"):
            continue
        value = getattr(module, name)
        if isinstance(value, type):
            targets.extend(class_targets(module, value))
        elif callable(value):
            targets.append(Target("function", None, name,
                                  *parse_overloads(value.__doc__, module, False)))
    return targets


def module_classes(module):
    return [value for name, value in sorted(vars(module).items())
            if isinstance(value, type) and not name.startswith("_")]


# ---------------------------------------------------------------- settings put back


def internal_flag_defaults(header=INTERNAL_FLAGS_HEADER):
    """(name, text) of each field default of InternalFlags that set_parameter
    may change: 'bool name = true;' and 'Enum name = VALUE;'."""
    text = header.read_text()
    body = text[text.index("class InternalFlags"):]
    defaults = []
    for name, value in re.findall(r"^\s*\w+\s+(\w+)\s*=\s*(\w+)\s*;", body, re.MULTILINE):
        if value in ("true", "false") or value.isupper():
            defaults.append((name, value))
    return defaults


class Settings:
    """The process-wide settings a case may change, as they were at the start."""

    def __init__(self, vm):
        self.vm = vm
        options_class = type(vm.get_print_options())
        self.print_names = [name for name, value in vars(options_class).items()
                            if isinstance(value, property) and value.fset is not None
                            and not name.startswith("__")]
        options = vm.get_print_options()
        self.print_values = {name: getattr(options, name) for name in self.print_names}
        self.flags = []
        for name, value in internal_flag_defaults():
            try:
                vm.set_parameter(name, value)
                self.flags.append((name, value))
            except Exception:  # noqa: BLE001 - not settable by name
                pass

    def restore(self):
        options = self.vm.get_print_options()
        for name, value in self.print_values.items():
            setattr(options, name, value)
        for name, value in self.flags:
            self.vm.set_parameter(name, value)


# ---------------------------------------------------------------- values

EDGE_INTS = [0, -1, 1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**32 + 1, 2**53 + 1,
             2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 2**64 + 1, 10**30, -10**30]
EDGE_FLOATS = ["0.0", "-0.0", "1.0", "-1.0", "0.5", "2.5", "-2.5", "1e-300", "5e-324", "1e300",
               "1.7976931348623157e308", "inf", "-inf", "nan", "-nan", "9007199254740993.0",
               "1e20", "3.0", "1e-5", "0.1", "40.0", "2.0**40"]
INT_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOAT_DTYPES = ["float16", "float32", "float64", "longdouble"]
COMPLEX_DTYPES = ["complex64", "complex128", "clongdouble"]
NUMERIC_DTYPES = ["bool_"] + INT_DTYPES + FLOAT_DTYPES + COMPLEX_DTYPES
ODD_DTYPES = ["object", "U3", "S3", "V8", "M8[ns]", "m8[s]", "M8[D]",
              "[('a', 'i4'), ('b', 'f8')]", ">f8", ">i4", "<c8"]
ARRAY_CODES = "bBhHiIlLqQfd"
MEMORYVIEW_CASTS = ["B", "b", "c", "h", "H", "i", "I", "l", "L", "q", "Q", "f", "d", "?", "n", "N",
                    "P"]
ENUM_ODD_VALUES = [-1, 5, 7, 99, 2**31 - 1, -2**31, 2**32]
BYTE_MASKS = [0x01, 0x80, 0xFF, 0x7F, 0x10]
STR_TEXTS = ["''", "'x'", "'title'", "'a' * 5000", "'\\x00'", "'a\\x00b'", "'\\u00e9\\u20ac\\U0001f600'",
             "'\\ud800'", "' '", "'\\n'", "'%s%n%x'", "'{}'", "'3'", "'true'", "'false'", "'-1'",
             "b'bytes'", "bytearray(b'x')", "np.str_('np')"]
# File and folder names inside the working folder: relative without '..', or
# absolute under it ({cwd}).
PATH_NAMES = ["'f0'", "'f1'", "'f2'", "'out.bin'", "'d0/f0'", "'d0'", "'st0'", "'st1'", "'st0/'",
              "'output'", "'output/f3'", "'.'", "'./f4'", "''", "'n' * 300", "'f\\u00e9'",
              "'a\\x00b'", "'lazy'", "{cwd!r}", "{cwd!r} + '/f5'", "{cwd!r} + '/st2'",
              "{cwd!r} + '/d0/'"]
MADE_ON_READ_KINDS = ["float", "int", "complex", "np", "bytes", "str"]
RAISES_WHERE = ["len", "getitem", "iter", "index", "int", "float", "complex", "bool", "str", "eq"]
MUTATED_BYTES_LIMIT = 1 << 24
# Calls that are legitimate but too heavy for a case, by receiver class and name.
HEAVY_CALLS = {
    # A SEAL context of the largest slot count with every rotation key: tens
    # of seconds, and gigabytes that its save and load copy again.
    ("SealCkksContext", "init_for_generic_packing"),
}
SPLICED = ["b'\\x00'", "b'\\xff' * 8", "bytes(100)"]
ODD_HANDLERS = ["raise", "none", "str", "huge", "list", "array", "missing", "collect"]


class World:
    """The objects of one case: a namespace the traced source runs in, the
    module objects made so far (by variable name) and what is known of them."""

    def __init__(self, fuzzer, case):
        self.f = fuzzer
        self.vm = fuzzer.vm
        self.case = case
        self.rng = case.rng
        self.ns = {}
        self.pool = []  # variable names of module objects, in the order made
        self.buffers = []  # variable names of bytes the module returned
        self.saved_from = {}  # bytes variable -> class of the object that saved them
        self.slots = {}  # context variable -> slot count, for contexts made by a recipe
        self.context_of = {}  # variable -> the context variable it was made on
        self.counter = 0
        self.depth = 0
        self.near = None  # the context of the receiver of the call being drawn
        self.like = None  # the class whose saved bytes suit the call being drawn
        self.cwd = str(case.workdir)
        self.run(PREAMBLE, trace=False)  # the runner puts it at the top of a reproducer

    # ------------------------------------------------------------ statements

    def run(self, source, trace=True):
        if trace:
            self.case.trace(source)
        exec(compile(source, "<case>", "exec"), self.ns)  # noqa: S102 - our own source

    def fresh(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def value_var(self, expr):
        """Binds a value the fuzzer made (never a call into the module) to a name."""
        name = self.fresh("a")
        self.run(f"{name} = {expr}")
        return name

    def call(self, expr, context=None):
        """Calls into the module: binds the result to a name and keeps it when it
        is a module object; None when the call raised."""
        name = self.fresh("v")
        self.run(f"{name} = call(lambda: {expr})")
        value = self.ns[name]
        if value is None:
            return None
        if self.f.is_module_object(value):
            self.pool.append(name)
            if context is not None:
                self.context_of[name] = context
        elif isinstance(value, bytes):
            self.buffers.append(name)
            saver = re.match(r"(\w+)\.save\w*\(", expr)
            if saver and saver.group(1) in self.ns:
                self.saved_from[name] = type(self.ns[saver.group(1)])
        return name

    def statement(self, expr):
        """Calls into the module for its effect (a setter, an in-place method)."""
        self.run(f"call(lambda: {expr})")

    def instances(self, cls):
        return [name for name in self.pool if isinstance(self.ns.get(name), cls)]

    # ------------------------------------------------------------ module objects

    def obj(self, cls, make_chance=0.2):
        """A variable holding an instance of cls (or of a subclass): mostly one
        made before, in this case, on whatever context; None when none can be made."""
        have = self.instances(cls)
        if self.near is not None and have and self.rng.random() < 0.7:
            # Mostly operands of the receiver's own context, so that calls get past that check.
            same = [name for name in have if name == self.near or self.context_of.get(name) == self.near]
            have = same or have
        if have and (self.rng.random() > make_chance or self.depth > 2):
            return self.rng.choice(have)
        made = self.make(cls)
        if made is not None:
            return made
        return self.rng.choice(have) if have else None

    def make(self, cls):
        if self.depth > 3:
            return None
        self.depth += 1
        try:
            recipe = self.f.recipes.get(cls.__name__)
            if recipe is not None and self.rng.random() < 0.8:
                return recipe(self)
            makers = self.f.makers.get(cls, [])
            concrete = [sub for sub in self.f.subclasses(cls) if self.f.makers.get(sub)
                        or self.f.recipes.get(sub.__name__)]
            if not makers or (concrete and self.rng.random() < 0.5):
                if not concrete:
                    return None
                return self.make(self.rng.choice(concrete))
            target, overload = self.rng.choice(makers)
            if target.kind != "method":
                return self.call(self.f.call_source(self, target, overload))
            receiver = self.obj(target.owner, make_chance=0.1)
            if receiver is None:
                return None
            return self.call(f"{receiver}.{target.name}({self.f.arguments(self, overload)})")
        finally:
            self.depth -= 1

    def default_constructed(self, cls):
        options = [c for c in [cls] + self.f.subclasses(cls) if self.f.has_default_constructor(c)]
        if not options:
            return None
        return self.call(f"vm.{self.rng.choice(options).__name__}()")

    def context(self):
        return self.obj(self.vm.HeContext, make_chance=0.1)

    def context_slots(self, he):
        return self.slots.get(he, 8)

    # ------------------------------------------------------------ values by type

    def value(self, kind, name=""):
        """Source of a value for a parameter of type `kind` named `name`."""
        rng = self.rng
        tag = kind[0]
        if rng.random() < 0.07:
            return self.wrong_value()
        if tag == "optional":
            return "None" if rng.random() < 0.3 else self.value(kind[1], name)
        if tag == "union":
            return self.value(rng.choice(kind[1]), name)
        if tag == "int":
            return self.int_value(name)
        if tag == "float":
            return self.float_value()
        if tag == "complex":
            return self.complex_value()
        if tag == "bool":
            return self.bool_value()
        if tag == "str":
            return self.str_value(name)
        if tag in ("bytes", "buffer", "bytearray", "memoryview"):
            return self.buffer_value(self.like if isinstance(self.like, type) else None)
        if tag == "array":
            return self.numeric_data(kind[1])
        if tag == "seq":
            return self.seq_value(kind[1])
        if tag == "slice":
            return self.slice_value()
        if tag == "dict":
            return rng.choice(["{}", "{}", "{1: 2}", "None", "[]"])
        if tag == "enum":
            return self.enum_value(kind[1])
        if tag == "class":
            return self.class_value(kind[1])
        return self.any_value()

    def int_value(self, name="", print_size=False):
        """An int; for a print option (print_size), none that a C int holds
        beyond 10**4: a print option that wide is legitimate, but it makes reprs of
        gigabytes, which pybind11 copies into its error messages."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.55:
            return str(rng.choice([0, 1, 1, 2, 2, 3, 4, 4, 8, 16, -1, -2, 5, 6, 7, 32, 64]))
        if roll < 0.7:
            edges = [v for v in EDGE_INTS if not (print_size and 10**4 < abs(v) < 2**31)]
            return str(rng.choice(edges))
        if roll < 0.8:
            dtype = rng.choice(INT_DTYPES + ["bool_"])
            value = rng.choice([0, 1, 2, 4, 127]) if dtype != "bool_" else rng.choice(["True", "False"])
            if dtype.startswith("int") and rng.random() < 0.3:
                value = -1
            return f"np.{dtype}({value})"
        if roll < 0.85:
            return rng.choice(["True", "False"])
        return self.wrong_number()

    def float_value(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.6:
            return rng.choice(EDGE_FLOATS)
        if roll < 0.75:
            return f"np.{rng.choice(FLOAT_DTYPES)}({rng.choice(['0.5', '2.5', '-1', 'nan', 'inf', '1e300'])})"
        if roll < 0.85:
            return str(rng.choice([0, 1, -3, 2**53 + 1, 10**400, 2**64]))
        return self.wrong_number()

    def complex_value(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.5:
            return rng.choice(["1+2j", "0j", "-1j", "complex(nan, 1)", "complex(1, inf)", "1e300+1e300j"])
        if roll < 0.7:
            return f"np.{rng.choice(COMPLEX_DTYPES)}({rng.choice(['1+2j', '0.5', 'nan'])})"
        if roll < 0.85:
            return self.float_value()
        return self.wrong_number()

    def bool_value(self):
        return self.rng.choice(["True", "False", "True", "False", "0", "1", "2", "-1", "np.bool_(True)",
                                "np.int64(1)", "None", "0.5", "'true'", "Raises('bool')", "[]",
                                "np.array([True, False])"])

    def wrong_number(self):
        return self.rng.choice([
            "2.5", "-0.5", "nan", "inf", "np.float32(2.5)", "np.float64(-1.5)", "np.float16(2.5)",
            "np.longdouble(2.5)", "np.complex128(3+4j)", "np.complex64(1)", "3+4j", "'3'", "None",
            "b'3'", "[3]", "(3,)", "np.array(3)", "np.array([3])", "np.array(2.5)",
            "np.datetime64(1, 'D')", "np.timedelta64(2, 'ns')", "np.array([1, 2], 'm8[ns]')",
            "Raises('index')", "Raises('int')", "Raises('float')", "Raises('complex')",
            "object()", "np.uint64(2**64 - 1)", "np.int64(-2**63)", "np.str_('1')",
            "__import__('fractions').Fraction(5, 2)", "__import__('decimal').Decimal('2.5')",
        ])

    def str_value(self, name=""):
        rng = self.rng
        lowered = name.lower()
        if "context_name" in lowered and rng.random() < 0.6:
            return rng.choice(["'SEAL_CKKS'", "'Mockup_Mockup'", "vm.SEAL_LIBRARY_NAME + '_' + vm.CKKS_SCHEME_NAME",
                               "'Empty_Empty'", "'seal_ckks'", "'_'"])
        if "param" in lowered and rng.random() < 0.6 and self.f.flag_names:
            return repr(rng.choice(self.f.flag_names))
        if lowered == "val" and rng.random() < 0.6:
            return rng.choice(["'true'", "'false'", "'TRANSFORMER_COMPLEX_PACKED_NONE'",
                               "'TRANSFORMER_COMPLEX_PACKED_OTHER_DIM'", "'True'", "'1'", "''"])
        if rng.random() < 0.55:
            return rng.choice(PATH_NAMES).format(cwd=self.cwd)
        return rng.choice(STR_TEXTS)

    def enum_value(self, cls):
        rng = self.rng
        roll = rng.random()
        members = list(cls.__members__)
        if roll < 0.8 and members:
            return f"vm.{cls.__name__}.{rng.choice(members)}"
        if roll < 0.92:
            return f"vm.{cls.__name__}({rng.choice(ENUM_ODD_VALUES)})"
        others = [c for c in self.f.enums if c is not cls and c.__members__]
        return rng.choice([f"vm.{c.__name__}.{list(c.__members__)[0]}" for c in others] +
                          ["0", "1", "None", "'VERBOSITY_LOW'"])

    def class_value(self, cls):
        rng = self.rng
        roll = rng.random()
        if roll < 0.05:
            return "None"
        if roll < 0.1:
            return self.other_module_object(cls) or "None"
        if roll < 0.16:
            made = self.default_constructed(cls)
            if made is not None:
                return made
        return self.obj(cls) or "None"

    def other_module_object(self, cls):
        others = [name for name in self.pool if not isinstance(self.ns.get(name), cls)]
        return self.rng.choice(others) if others else None

    def slice_value(self):
        rng = self.rng
        part = lambda: rng.choice(["None", "0", "1", "-1", "2", "3", str(2**63), "-" + str(2**63)])  # noqa: E731
        if rng.random() < 0.1:
            return "slice(None, None, 0)"
        return f"slice({part()}, {part()}, {rng.choice(['None', '1', '2', '-1', '-2', '3'])})"

    def seq_value(self, item):
        """A sequence for a List[...] or Iterable parameter."""
        rng = self.rng
        vector = self.f.vector_of.get(item[1]) if item is not None and item[0] == "class" else None
        if vector is not None and rng.random() < 0.5:
            return self.obj(vector) or "None"
        if item is not None and item[0] in ("class", "enum") and rng.random() < 0.7:
            count = rng.choice([0, 1, 1, 2, 3])
            items = [self.value(item) for _ in range(count)]
            if rng.random() < 0.2:
                return f"iter([{', '.join(items)}])"
            return f"[{', '.join(items)}]" if rng.random() < 0.8 else f"({', '.join(items)}{',' if items else ''})"
        if item is not None and item[0] == "str" and rng.random() < 0.6:
            return "[" + ", ".join(self.str_value("context_name") for _ in range(rng.randint(0, 3))) + "]"
        hint = {"int": "int32", "float": "float64", "complex": "complex128"}.get(item[0] if item else "")
        return self.numeric_data(hint)

    def any_value(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.25 and self.pool:
            return rng.choice(self.pool)
        if roll < 0.4:
            return self.int_value()
        if roll < 0.5:
            return self.float_value()
        if roll < 0.6:
            return self.str_value()
        if roll < 0.9:
            return self.numeric_data(rng.choice([None, "float64", "int32"]))
        return self.wrong_value()

    def wrong_value(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.2 and self.pool:
            return rng.choice(self.pool)
        if roll < 0.3:
            return rng.choice(["None", "object()", "vm", "type", "print", "(lambda: 1)", "Ellipsis",
                               "NotImplemented", "{}", "set()", "frozenset([1])", "range(3)",
                               "vm.VERSION", "vm.DEVICE_CPU", "vm.VERBOSITY_LOW",
                               "vm.get_print_options()", "b''", "bytearray(3)", "memoryview(b'ab')",
                               "DictHandler()", f"OddHandler({rng.choice(ODD_HANDLERS)!r})"])
        if roll < 0.55:
            return self.wrong_number()
        if roll < 0.65:
            return rng.choice(STR_TEXTS + PATH_NAMES[:6])
        return self.numeric_data(None)

    # ------------------------------------------------------------ numbers in bulk

    def numeric_data(self, dtype_hint):
        """Numbers in any container: numpy arrays of every dtype, order and
        dimension, lists, memoryviews, array.array, sequences that make their items
        on reading, objects raising in a protocol method, and a few more."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.45:
            return self.value_var(self.array_expr(dtype_hint))
        if roll < 0.62:
            return self.list_expr(dtype_hint)
        if roll < 0.68:
            return self.value_var(self.memoryview_expr())
        if roll < 0.73:
            return self.value_var(self.array_module_expr())
        if roll < 0.83:
            return self.value_var(self.odd_sequence_expr())
        if roll < 0.9:
            return self.value_var(self.masked_or_special_expr())
        return self.wrong_value() if rng.random() < 0.5 else rng.choice(
            ["[]", "[[]]", "()", "np.array([])", "np.zeros((0, 3))", "np.zeros((3, 0))",
             "np.array(2.5)", "'1.5'", "b'\\x00\\x01'", "{1.5: 2}", "{1.5, 2.5}", "range(4)",
             "(x * 0.5 for x in range(4))", "[[1.5], [2.5, 3.5]]", "[[[[1.0]]]]", "[0.5] * 5000",
             "[[0.5] * 64] * 64", "[None]", "['1.5']", "[1.5, None]", "[np.float32(1.5), 2]",
             "[np.complex128(1+2j)]", "[np.datetime64(1, 'D')]", "[2**64]", "[nan, inf, -inf]"])

    def shape(self):
        rng = self.rng
        ndim = rng.choices([0, 1, 2, 3, 4, 6], weights=[6, 40, 32, 12, 6, 2])[0]
        dims = []
        for _ in range(ndim):
            dims.append(rng.choices([0, 1, 2, 3, 4, 5, 8, 16, 33], weights=[4, 10, 20, 10, 20, 4, 10, 4, 2])[0])
        if ndim == 1 and rng.random() < 0.04:
            dims = [rng.choice([1000, 5000])]
        if math.prod(dims) > 4096:
            dims = [min(d, 4) for d in dims]
        return tuple(dims)

    def array_expr(self, dtype_hint, exportable=False):
        """An ndarray; an exportable one has the buffer protocol."""
        rng = self.rng
        shape = self.shape()
        size = math.prod(shape)
        roll = rng.random()
        if dtype_hint and roll < 0.5:
            dtype = dtype_hint
        elif roll < 0.85 or exportable:
            dtype = rng.choice(NUMERIC_DTYPES)
        else:
            dtype = rng.choice(ODD_DTYPES)
        fill = rng.random()
        if dtype in ("U3", "S3"):
            base = f"np.arange({size}).astype({dtype!r})"
        elif dtype == "V8":
            base = f"np.zeros({size}, 'V8')"
        elif dtype.startswith("[("):
            base = f"np.zeros({size}, dtype={dtype})"
        elif dtype.startswith(("M8", "m8")):
            base = f"np.arange({size}).astype({dtype!r})"
        elif dtype == "object":
            items = [rng.choice(["1.5", "2", "np.float32(0.5)", "np.int8(3)", "np.complex128(1+2j)",
                                 "None", "'x'", "[1.0]", "np.float64(nan)", "True",
                                 "np.datetime64(1, 'D')", "2**70"]) for _ in range(min(size, 6))]
            base = f"np.array([{', '.join(items)}] + [0.5] * {max(0, size - 6)}, dtype=object)"
        elif fill < 0.15:
            special = rng.choice(["nan", "inf", "-inf", "0", "-1", "1e300", "2**31", "255", "-0.0"])
            base = f"np.full({size}, {special}).astype({dtype!r})"
        elif fill < 0.3:
            base = f"(np.arange({size}) % 7 - 3).astype({dtype!r})"
        else:
            base = f"(np.arange({size}) * 0.5 + 0.25).astype({dtype!r})"
        expr = f"{base}.reshape({shape!r})"
        return self.array_transform(expr, shape, byte_order=not exportable)

    def array_transform(self, expr, shape, byte_order=True):
        rng = self.rng
        roll = rng.random()
        if roll < 0.55 or not shape:
            return expr
        if roll < 0.62 and len(shape) >= 2:
            return f"{expr}.T"
        if roll < 0.68:
            return f"np.asfortranarray({expr})"
        if roll < 0.74:
            return f"{expr}[::2]"
        if roll < 0.79:
            return f"{expr}[::-1]"
        if roll < 0.83:
            return f"read_only({expr})"
        if roll < 0.87:
            return f"unaligned({expr})"
        if roll < 0.91:
            return f"np.broadcast_to({expr}[:1], {shape!r})"
        if roll < 0.94:
            return f"{expr}.view(SubArray)"
        if roll < 0.97:
            return f"np.matrix({expr})" if len(shape) == 2 else expr
        # The other byte order; numpy exports no buffer of it for long doubles.
        return f"{expr}.astype({expr}.dtype.newbyteorder())" if byte_order else expr

    def masked_or_special_expr(self):
        rng = self.rng
        return rng.choice([
            "np.ma.masked_array([1.5, 2.5, 3.5], mask=[0, 1, 0])",
            "np.ma.masked_array([[1, 2], [3, 4]], mask=[[0, 1], [0, 0]])",
            "np.ma.masked_array([], mask=[])",
            "np.array([(1, 2.5)], dtype=[('a', 'i4'), ('b', 'f8')])",
            "np.zeros(2, dtype=[('a', 'f8', (2,))])",
            "np.array([np.float32(1.5), np.int8(2), np.complex128(3+4j)], dtype=object)",
            "np.array([[1.9, 0.2]], dtype=object)",
            "np.array([1, 2], 'M8[ns]')", "np.array([1, 2], 'm8[ns]')",
            "np.array(2.5)", "np.array(7, np.int32)", "np.array([])", "np.empty((2, 0, 3))",
            "np.arange(12.0).reshape(3, 4)[:, ::2]", "np.arange(12.0).reshape(3, 4)[::-1, ::-1]",
            "np.lib.stride_tricks.as_strided(np.arange(4.0), (3, 2), (8, 8), writeable=False)",
            "np.arange(8.0)[::3]", "np.frombuffer(b'\\x00' * 16, np.float64)",
            "np.ones((1, 1, 1, 1, 1, 1, 1, 1))", "np.array([[1.5, 2.5]], order='F')",
            "np.array([2**53 + 1, 4])", "np.array([1.9, 0.2], np.float32)",
            "np.array([3+4j, 1], np.complex64)", "np.array([np.nan, np.inf, -np.inf])",
            "np.array(['1', '2'])", "np.array([b'1'])", "np.array([[1, 2], [3, 4]], np.int8)",
            "np.arange(6, dtype=np.uint64) + np.uint64(2**63)",
        ])

    def memoryview_expr(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.35:
            return f"memoryview({self.array_expr(rng.choice(NUMERIC_DTYPES), exportable=True)})"
        if roll < 0.55:
            return f"memoryview(bytes(range(48))).cast({rng.choice(MEMORYVIEW_CASTS)!r})"
        if roll < 0.7:
            return f"memoryview(np.arange(24.0).reshape(2, 3, 4))"
        if roll < 0.8:
            return f"memoryview(np.arange(8.0))[::2]"
        if roll < 0.9:
            return f"memoryview(bytes(range(16))).cast('d', shape=[2, 1])"
        return rng.choice(["memoryview(b'')", "memoryview(bytearray(b'abc'))",
                           "memoryview(np.zeros(2, dtype=[('a', 'i4'), ('b', 'f8')]))",
                           "memoryview(np.array(['ab'], 'S2'))", "memoryview(np.array(['ab'], 'U2'))",
                           "memoryview(np.zeros(3, np.longdouble))", "memoryview(np.zeros(2, np.bool_))",
                           "memoryview(np.zeros((0,)))", "memoryview(np.float32(1.5))",
                           "memoryview(np.zeros(3, np.float16))", "memoryview(np.zeros(2, np.complex64))"])

    def array_module_expr(self):
        rng = self.rng
        code = rng.choice(ARRAY_CODES + "u")
        if code == "u":
            return "array.array('u', 'ab')"
        count = rng.choice([0, 1, 2, 3, 5, 8])
        items = [str(rng.choice([0, 1, 2, 5, 100])) if code in "bBhHiIlLqQ"
                 else rng.choice(["0.5", "nan", "-inf", "1e30", "2.5"]) for _ in range(count)]
        return f"array.array({code!r}, [{', '.join(items)}])"

    def odd_sequence_expr(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.35:
            length = rng.choice([0, 1, 2, 3, 4, 8, 16])
            inner = rng.choice([0, 0, 0, 2, 4])
            return f"made_on_read({length}, {rng.choice(MADE_ON_READ_KINDS)!r}, {inner})"
        if roll < 0.6:
            return f"Raises({rng.choice(RAISES_WHERE)!r}, {rng.choice([0, 1, 3, 8])})"
        if roll < 0.75:
            lengths = [(5, 2), (2, 5), (0, 3), (3, 0), (2**32 + 1, 1), (2**40, 1), (2**62, 2)]
            if UNDER_SANITIZER:
                # AddressSanitizer's and ThreadSanitizer's operator new never
                # throws: what a plain run refuses with MemoryError (a vector
                # reserved for the length claimed) is fatal.
                lengths = [pair for pair in lengths if pair[0] < 2**20]
            claimed, actual = rng.choice(lengths)
            return f"LyingLen({claimed}, {actual})"
        if roll < 0.9:
            return f"shrinking_list([0.5, 1.5, 2.5, 3.5], {rng.choice([0, 1, 3])})"
        return rng.choice(["[made_on_read(2, 'float'), made_on_read(2, 'float')]",
                           "[Raises('float', 2)]", "[[1.5, Raises('float')]]",
                           "[Raises('index')]", "[ClearsOnRead([])]",
                           "made_on_read(3, 'float', 2)", "[made_on_read(2, 'np')] * 2"])

    def list_expr(self, dtype_hint):
        rng = self.rng
        shape = self.shape()
        if math.prod(shape) > 256 or not shape:
            shape = (rng.choice([0, 1, 3, 8]),)
        atom = {"int32": lambda: str(rng.choice([0, 1, -1, 7, 2**31 - 1])),
                "complex128": lambda: rng.choice(["1+2j", "0.5", "-1j"])}.get(
            dtype_hint, lambda: rng.choice(["0.5", "1.5", "-2.0", "0", "3", "nan", "inf", "1e300",
                                            "np.float32(0.5)", "np.int64(2)", "True", "-0.0"]))
        if rng.random() < 0.1:
            atom = lambda: rng.choice(["None", "'x'", "1+1j", "[1.0]", "np.datetime64(1, 'D')",  # noqa: E731
                                       "2**64", "np.complex128(1+2j)", "np.float32(2.5)"])

        def build(dims):
            if not dims:
                return atom()
            return "[" + ", ".join(build(dims[1:]) for _ in range(dims[0])) + "]"

        text = build(shape)
        return f"tuple({text})" if rng.random() < 0.1 else text

    def buffer_value(self, like=None):
        """A byte buffer: often a saved form the module made, whole or mutated;
        mostly one of an object of class `like` when there is one."""
        rng = self.rng
        roll = rng.random()
        source = None
        if self.buffers and roll < 0.5:
            same = [name for name in self.buffers if like is not None and self.saved_from.get(name) is like]
            source = rng.choice(same if same and rng.random() < 0.8 else self.buffers)
        elif self.pool and roll < 0.7:
            saveable = [name for name in self.pool if hasattr(self.ns.get(name), "save_to_buffer")]
            same = [name for name in saveable if type(self.ns[name]) is like]
            if saveable:
                source = self.call(f"{rng.choice(same or saveable)}.save_to_buffer()")
        if source is None:
            return self.buffer_literal()
        length = len(self.ns[source])
        if length > MUTATED_BYTES_LIMIT:
            return source  # a default-sized context saves gigabytes: no copies of it
        expr = source
        for _ in range(rng.choice([0, 1, 1, 1, 2, 3])):
            expr = self.mutate_bytes(expr, length)
        wrap = rng.random()
        if wrap < 0.7:
            return self.value_var(expr)
        if wrap < 0.8:
            return self.value_var(f"bytearray({expr})")
        if wrap < 0.88:
            return self.value_var(f"memoryview({expr})")
        if wrap < 0.94:
            return self.value_var(f"memoryview(bytearray({expr}))[::2]")
        return self.value_var(f"np.frombuffer({expr}, np.uint8)")

    def mutate_bytes(self, source, length):
        """One mutation of saved bytes, at a place of the header or anywhere."""
        rng = self.rng
        roll = rng.random()
        if rng.random() < 0.4:
            position = rng.randrange(min(length, 64) + 1)
        else:
            position = rng.randrange(length + 1)
        if roll < 0.35:
            return f"flip({source}, {position}, {rng.choice(BYTE_MASKS)})"
        if roll < 0.5:
            return f"truncate({source}, {position})"
        if roll < 0.6:
            inserted = rng.choice(SPLICED)
            return f"splice({source}, {position}, {inserted})"
        return (f"put_int32({source}, {position}, "
                f"{rng.choice([-1, 0, 1, 2**31 - 1, -2**31, 2**30, 65536, 1000000, 7, 2**40])})")

    def buffer_literal(self):
        return self.rng.choice([
            "b''", "b'\\x00'", "bytes(16)", "bytes(range(256))", "b'\\xff' * 64", "bytes(range(256)) * 40",
            "bytearray(b'abc')", "memoryview(b'abcdefgh')", "memoryview(b'abcdefgh')[::2]",
            "np.arange(16, dtype=np.uint8)", "np.arange(4.0)", "np.arange(8.0)[::2]",
            "array.array('d', [0.5, 1.5])", "'text'", "[1, 2, 3]", "None", "12",
            "memoryview(np.zeros((2, 3)))", "np.zeros((2, 2), order='F')",
        ])


# ---------------------------------------------------------------- recipes
# Ways to make well-formed objects, so that calls reach past the argument
# checks. They give depth; the catalogue gives breadth: a class without a recipe
# is made by its own constructors and factories.

REQUIREMENT_SLOTS = [2, 4, 8, 8, 16, 32]


def recipe_requirement(w, multi_party=False):
    rng = w.rng
    slots = rng.choice(REQUIREMENT_SLOTS)
    depth = rng.choice([0, 1, 2, 2, 3, 4])
    frac = rng.choice([20, 30, 40, 40])
    integer = rng.choice([10, 20])
    name = w.call(f"vm.HeConfigRequirement.insecure(num_slots={slots}, multiplication_depth={depth}, "
                  f"fractional_part_precision={frac}, integer_part_precision={integer})")
    if name is not None:
        w.slots[name] = slots
        if multi_party or rng.random() < 0.1:
            config = recipe_multi_party_config(w)
            if config is not None:
                w.statement(f"{name}.set_multi_party_config({config})")
    return name


def recipe_multi_party_config(w, participant=None):
    rng = w.rng
    name = w.call("vm.MultiPartyConfig()")
    if name is None:
        return None
    w.statement(f"setattr({name}, 'participant_id', {participant or rng.choice([1, 2, 3, 4])})")
    w.statement(f"setattr({name}, 'key_owners_ids', [1, 2, 3])")
    w.statement(f"setattr({name}, 'initiator_id', 1)")
    w.statement(f"setattr({name}, 'aggregator_id', 4)")
    return name


def recipe_context(w, kind=None):
    rng = w.rng
    kind = kind or rng.choice(["mockup", "mockup", "seal", "seal", "debug", "multi-party", "bare"])
    if kind == "debug":
        he = w.call("vm.DebugContext(vm.MockupContext(), vm.SealCkksContext())")
    elif kind == "bare":
        return w.call(rng.choice(["vm.MockupContext()", "vm.SealCkksContext()"]))
    else:
        he = w.call("vm.SealCkksContext()" if kind == "seal" else "vm.MockupContext()")
    if he is None:
        return None
    requirement = recipe_requirement(w, multi_party=kind == "multi-party")
    if requirement is not None:
        w.statement(f"{he}.init({requirement})")
        w.slots[he] = w.slots.get(requirement, 8)
    return he


def slot_values(w, he, complex_ok=False):
    rng = w.rng
    count = rng.choice([1, 2, 3, w.context_slots(he)])
    values = [rng.choice(["0.5", "-1.25", "2.0", "0.0", "3.5", "-0.75"]) for _ in range(count)]
    if complex_ok and rng.random() < 0.2:
        values[0] = "1+2j"
    return "[" + ", ".join(values) + "]"


def recipe_ptile(w):
    he = w.context()
    if he is None:
        return None
    chain = w.rng.choice(["", ", -1", ", 0", ", 1"])
    return w.call(f"vm.Encoder({he}).encode({slot_values(w, he, True)}{chain})", context=he)


def recipe_ctile(w):
    he = w.context()
    if he is None:
        return None
    return w.call(f"vm.Encoder({he}).encode_encrypt({slot_values(w, he, True)})", context=he)


def tile_sizes(w, slots):
    """Tile sizes of 1 to 3 dimensions whose product is the slot count."""
    rng = w.rng
    ndim = rng.choice([1, 2, 2, 2, 3])
    sizes = [1] * ndim
    remaining = slots
    for i in range(ndim - 1):
        factor = 1
        while remaining > 1 and factor * 2 <= remaining and rng.random() < 0.6:
            factor *= 2
        sizes[i] = factor
        remaining //= factor
    sizes[-1] = remaining
    rng.shuffle(sizes)
    return sizes


def recipe_shape(w, he=None):
    he = he or w.context()
    sizes = tile_sizes(w, w.context_slots(he))
    return w.call(f"vm.TTShape({sizes!r})"), sizes


def recipe_tile_tensor(w, encrypt):
    rng = w.rng
    he = w.context()
    if he is None:
        return None
    shape, sizes = recipe_shape(w, he)
    if shape is None:
        return None
    dims = [max(1, rng.choice([s, s, s // 2 or 1, s * 2, 1, 3])) for s in sizes]
    values = f"(np.arange({math.prod(dims)}) * 0.25 - 1).reshape({tuple(dims)!r})"
    method = "encode_encrypt" if encrypt else "encode"
    return w.call(f"vm.TTEncoder({he}).{method}({shape}, {values})", context=he)


def recipe_storage(w):
    rng = w.rng
    if rng.random() < 0.5:
        handler = "DictHandler()" if rng.random() < 0.6 else f"OddHandler({rng.choice(ODD_HANDLERS)!r})"
        return w.call(f"vm.PythonBackedStorage({handler})")
    return w.call(f"vm.FileStorage({w.str_value('root_path')}, {rng.choice(['True', 'False'])})")


def recipe_encrypted_batch(w):
    he = w.context()
    batch = w.call(f"vm.EncryptedBatch({he})", context=he)
    if batch is not None and w.rng.random() < 0.7:
        item = recipe_tile_tensor(w, encrypt=True)
        if item is not None:
            w.statement(f"{batch}.add_item({item})")
    return batch


def recipe_encrypted_data(w):
    he = w.context()
    data = w.call(f"vm.EncryptedData({he})", context=he)
    if data is not None and w.rng.random() < 0.7:
        batch = w.obj(w.vm.EncryptedBatch)
        if batch is not None:
            w.statement(f"{data}.add_batch({batch})")
    return data


def recipe_dim(w):
    rng = w.rng
    tile = rng.choice([1, 2, 4, 8, 16])
    original = rng.choice([1, 2, 3, 4, 5, 8, 16, 17, -1])
    extra = rng.choice(["", "", f", {rng.choice([1, 2, 4])}", f", 1, {rng.choice(['True', 'False'])}"])
    return w.call(f"vm.TTDim({original}, {tile}{extra})")


def recipe_protocol_message(w):
    """A message of a protocol's first round, as a peer would send it: from the
    initiator of a multi-party context."""
    rng = w.rng
    config = recipe_multi_party_config(w, participant=1)
    requirement = w.call(f"vm.HeConfigRequirement.insecure(num_slots={rng.choice([4, 8, 16])}, "
                         "multiplication_depth=2)")
    if config is None or requirement is None:
        return None
    w.statement(f"{requirement}.set_multi_party_config({config})")
    he = w.call("vm.MockupContext()")
    w.statement(f"{he}.init({requirement})")
    kind = rng.choice(["InitProtocol", "DecryptProtocol"])
    protocol = w.call(f"vm.{kind}({he})", context=he)
    outbox = w.call("vm.ProtocolMessageVector()")
    if protocol is None or outbox is None:
        return None
    w.statement(f"{protocol}.execute_next_round({outbox}, vm.ProtocolMessageVector())")
    return w.call(f"{outbox}[0]", context=he)


RECIPES = {
    "ProtocolMessage": recipe_protocol_message,
    "TTDim": recipe_dim,
    "HeConfigRequirement": recipe_requirement,
    "MultiPartyConfig": recipe_multi_party_config,
    "HeContext": recipe_context,
    "MockupContext": lambda w: recipe_context(w, "mockup"),
    "SealCkksContext": lambda w: recipe_context(w, "seal"),
    "DebugContext": lambda w: recipe_context(w, "debug"),
    "PTile": recipe_ptile,
    "CTile": recipe_ctile,
    "TTShape": lambda w: recipe_shape(w)[0],
    "PTileTensor": lambda w: recipe_tile_tensor(w, encrypt=False),
    "CTileTensor": lambda w: recipe_tile_tensor(w, encrypt=True),
    "Storage": recipe_storage,
    "PythonBackedStorage": recipe_storage,
    "EncryptedBatch": recipe_encrypted_batch,
    "EncryptedData": recipe_encrypted_data,
}


# ---------------------------------------------------------------- the fuzzer


class SurfaceFuzzer:
    def __init__(self, vm):
        self.vm = vm
        self.targets = walk(vm)
        self.classes = module_classes(vm)
        self.enums = [cls for cls in self.classes if is_enum(cls)]
        self.recipes = RECIPES
        self.flag_names = [name for name, _ in internal_flag_defaults()]
        self.print_options_class = type(vm.get_print_options())
        self.makers = self._makers()
        # The module's list classes, by the class of their items (that of append's parameter).
        self.vector_of = {t.overloads[0][0].type[1]: t.owner for t in self.targets
                          if t.kind == "method" and t.name == "append" and len(t.overloads) == 1
                          and len(t.overloads[0]) == 1 and t.overloads[0][0].type[0] == "class"}
        self._subclasses = {}

    def is_module_object(self, value):
        return type(value).__module__ == self.vm.__name__ and not isinstance(value, type)

    def subclasses(self, cls):
        if cls not in self._subclasses:
            self._subclasses[cls] = [c for c in self.classes if c is not cls and issubclass(c, cls)]
        return self._subclasses[cls]

    def _makers(self):
        """Per class, the (target, overload) pairs that make one: its
        constructors, and the functions and methods that return one."""
        makers = {}
        for target in self.targets:
            for overload, result in zip(target.overloads, target.result):
                if target.kind == "constructor":
                    makers.setdefault(target.owner, []).append((target, overload))
                elif target.kind in ("static", "function", "method"):
                    cls = getattr(self.vm, re.split(r"\.|::", result)[-1], None)
                    if isinstance(cls, type) and cls is not target.owner:
                        makers.setdefault(cls, []).append((target, overload))
        return makers

    def has_default_constructor(self, cls):
        return any(target.kind == "constructor" and not overload
                   for target, overload in self.makers.get(cls, []))

    def arguments(self, w, overload):
        """Source of the arguments of a call, drawn for overload (or for no
        known signature), sometimes one too few or too many, or by keyword."""
        rng = w.rng
        if overload is None:
            params = [Param(f"arg{i}", ("object",), False) for i in range(rng.choice([0, 1, 1, 2, 3]))]
        else:
            params = overload
        args, keywords = [], []
        as_keywords = rng.random() < 0.15
        for param in params:
            if param.optional and rng.random() < 0.35:
                if rng.random() < 0.5:
                    break
                as_keywords = True
                continue
            value = w.value(param.type, param.name)
            if as_keywords and param.name and not param.name.startswith("arg"):
                keywords.append(f"{param.name}={value}")
            else:
                args.append(value)
        mutation = rng.random()
        if mutation < 0.03 and args:
            args.pop()
        elif mutation < 0.06:
            args.append(w.any_value())
        elif mutation < 0.07:
            keywords.append("no_such_parameter=1")
        return ", ".join(args + keywords)

    def call_source(self, w, target, overload):
        """Source of a call of a function, constructor or static method."""
        if target.kind == "function":
            callee = f"vm.{target.name}"
        elif target.kind == "constructor":
            callee = f"vm.{target.owner.__name__}"
        else:
            callee = f"vm.{target.owner.__name__}.{target.name}"
        return f"{callee}({self.arguments(w, overload)})"

    def call_target(self, w, target):
        rng = w.rng
        overload = None
        if target.overloads and rng.random() > 0.05:
            index = rng.randrange(len(target.overloads))
            overload = target.overloads[index]
            # Bytes to load are mostly the saved form of what the call makes or loads into.
            w.like = getattr(self.vm, re.split(r"\.|::", target.result[index])[-1], None)
        if target.kind not in ("method", "getter", "setter"):
            try:
                w.call(self.call_source(w, target, overload))
            finally:
                w.like = None
            return
        unbound = f"vm.{target.owner.__name__}.{target.name}"
        if rng.random() < 0.03:
            # A receiver of another class, through the class's own attribute.
            receiver = w.other_module_object(target.owner) or rng.choice(["None", "1", "'x'"])
            if target.kind == "method":
                args = self.arguments(w, overload)
                w.call(f"{unbound}({receiver}{', ' if args else ''}{args})")
            elif target.kind == "getter":
                w.call(f"{unbound}.fget({receiver})")
            else:
                w.call(f"{unbound}.fset({receiver}, {w.value(self.setter_type(overload))})")
            return
        receiver = w.obj(target.owner, make_chance=0.15)
        if receiver is None or self.heavy(w.ns[receiver], target.name):
            return
        he = w.context_of.get(receiver)
        w.near = he if he is not None else receiver
        w.like = type(w.ns[receiver])
        try:
            if target.kind == "getter":
                w.call(f"{receiver}.{target.name}", context=he)
            elif target.kind == "setter":
                value_type = self.setter_type(overload)
                if target.owner is self.print_options_class and value_type == ("int",):
                    value = w.int_value(target.name, print_size=True)
                else:
                    value = w.value(value_type, target.name)
                w.statement(f"setattr({receiver}, {target.name!r}, {value})")
            else:
                w.call(f"{receiver}.{target.name}({self.arguments(w, overload)})", context=he)
        finally:
            w.near = None
            w.like = None

    @staticmethod
    def heavy(receiver, name):
        return any((cls.__name__, name) in HEAVY_CALLS for cls in type(receiver).__mro__)

    @staticmethod
    def setter_type(overload):
        return overload[0].type if overload else ("object",)

    def drop(self, w):
        """Drops the case's own reference to an object, as a user would: what
        still uses it must keep it alive or refuse."""
        if not w.pool:
            return
        name = w.rng.choice(w.pool)
        w.pool.remove(name)
        w.run(f"del {name}; gc.collect()")

    def run_case(self, case):
        w = World(self, case)
        rng = w.rng
        for _ in range(rng.choice([1, 1, 2, 2, 3])):
            recipe_context(w)
        calls = rng.randint(*CALLS_PER_CASE)
        # Half the cases dwell on one class, so that its methods meet each other.
        focus = rng.choice(self.classes) if rng.random() < 0.5 else None
        focused = [t for t in self.targets if t.owner is focus] if focus is not None else []
        for _ in range(calls):
            roll = rng.random()
            if roll < 0.03:
                self.drop(w)
            elif roll < 0.05:
                w.run("gc.collect()")
            else:
                pool = focused if focused and rng.random() < 0.6 else self.targets
                self.call_target(w, rng.choice(pool))
        w.run("cleanup(globals())")


_fuzzer = None
_settings = None


def setup():
    global _fuzzer, _settings
    import warnings

    warnings.simplefilter("ignore")
    import _pyvostrinelite_cppwrappers as vm

    _settings = Settings(vm)
    _fuzzer = SurfaceFuzzer(vm)


def run_case(case):
    if _fuzzer is None:
        setup()
    _fuzzer.run_case(case)


def reset():
    if _settings is not None:
        _settings.restore()
    gc.collect()
