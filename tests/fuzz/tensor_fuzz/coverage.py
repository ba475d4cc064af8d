"""Which module methods the generators call, and which they leave out on
purpose: a new tile-tensor method needs a generator or a reason."""

from .case import GENERATORS

# Module members of the tile-tensor classes that no generator calls, with the reason.
NOT_FUZZED = {
    "CTileTensor.__init__": "called by every generator that makes an empty or copied tensor",
    "PTileTensor.__init__": "called by the decrypt and record generators",
    "TTEncoder.__init__": "made once a case",
    "TTFunctionEvaluator.__init__": "made once a case",
    "TTRemapOps.__init__": "no constructor: its one method is static",
    "TileTensor.__init__": "abstract: no constructor",
    "Saveable.__init__": "abstract base: no constructor",
    "SaveableBasic.__init__": "abstract base: no constructor",
    "Printable.__init__": "abstract base: no constructor",
}

SERVICE_PREFIX = "TT"
SHAPE_CLASSES = ("TTDim", "TTShape")  # layouts, not operations: drawn by every case


def covered_methods():
    return {method for _, _, covers in GENERATORS.values() for method in covers}


def module_methods(vm):
    """Every method that the module's tile-tensor classes and services expose,
    as "Class.method" of the class that defines it."""
    classes = set()
    for name in dir(vm):
        cls = getattr(vm, name)
        if not isinstance(cls, type):
            continue
        if name.startswith(SERVICE_PREFIX) and name not in SHAPE_CLASSES:
            classes.add(cls)
        elif issubclass(cls, vm.TileTensor):
            classes.add(cls)
    for cls in list(classes):
        for base in cls.__mro__[1:]:
            if base.__module__ == vm.__name__:
                classes.add(base)
    methods = set()
    for cls in classes:
        for member, value in cls.__dict__.items():
            if callable(value) or isinstance(value, (staticmethod, classmethod)):
                if member.startswith("__") and member not in ("__init__", "__copy__", "__deepcopy__",
                                                              "__repr__"):
                    continue
                methods.add(f"{cls.__name__}.{member}")
    return methods


def uncovered(vm):
    return sorted(module_methods(vm) - covered_methods() - set(NOT_FUZZED))
