"""The module shell of _ssim_kernels: import-time set-up, the one-interpreter claim, the
function object it publishes, and how the shared object is built and what it exports.

Whatever depends on the state of a fresh interpreter (the first import, the claim, a failed
import) runs in a child process, so this test process is never bound to any of it. A child
reports what it saw as one JSON line on stdout.
"""

import importlib
import inspect
import json
import os
import platform
import pydoc
import re
import shlex
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

FULL_NAME = "vorlane.dense.structural._kernel._ssim_kernels"
MODULE_DOC = "Compiled kernels for the structural similarity metrics."
INIT_FUNCNAME = "init " + FULL_NAME
SOURCE_FILE = "vorlane/dense/structural/_kernel/_ssim_kernels"
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINIT = "Module '_ssim_kernels' has already been imported. Re-initialisation is not supported."
PARAMS = ("planes1", "planes2", "kernel", "c1", "c2", "num_threads")

FUNCTION_DOC = """
    Reduce the SSIM component maps of aligned image planes to per-plane sums.

    For every plane pair the five local moments are estimated under the
    separable window ``kernel x kernel`` in "valid" mode, the luminance and
    contrast-structure values are formed per output pixel, and their products
    and the contrast-structure values are summed over the whole map. Dividing
    the sums by ``(H - k + 1) * (W - k + 1)`` yields the map means used by
    SSIM (``luminance * contrast_structure``) and MS-SSIM
    (``contrast_structure`` at intermediate scales).

    :param planes1: ``(N, H, W)`` C-contiguous ``float32`` image planes.
    :param planes2: ``(N, H, W)`` planes aligned with ``planes1``.
    :param kernel: One-dimensional, symmetric window kernel of length ``k``.
    :param c1: Luminance stabilization constant ``(k1 * L) ** 2``.
    :param c2: Contrast stabilization constant ``(k2 * L) ** 2``.
    :return: A ``(sum_l_cs, sum_cs)`` tuple of ``(N,)`` ``float64`` arrays
        holding the map sums of ``luminance * contrast_structure`` and of
        ``contrast_structure``.
    :raises ValueError: If the plane batches differ in shape or a plane is
        smaller than the window.
    """

# Put at the head of every child's code. NUMPY_MODE (argv[1]) says how block_numpy() keeps
# NumPy from being imported: "missing" takes every folder that holds it off sys.path, so the
# import system itself raises ModuleNotFoundError; "broken" puts a package named numpy first on
# sys.path (folder argv[2]) whose import raises an ImportError that the child can recognise.
CHILD_PRELUDE = f"""
import builtins, importlib, importlib.machinery, importlib.util, json, os, sys, traceback
FULL_NAME = {FULL_NAME!r}
INIT_FUNCNAME = {INIT_FUNCNAME!r}
SOURCE_FILE = {SOURCE_FILE!r}
NUMPY_MODE = sys.argv[1] if len(sys.argv) > 1 else None
assert "numpy" not in sys.modules and FULL_NAME not in sys.modules
_saved_path = list(sys.path)

def report(**facts):
    print(json.dumps(facts))

def block_numpy():
    if NUMPY_MODE == "missing":
        sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p, "numpy"))]
    else:
        fake = os.path.join(sys.argv[2], "numpy")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "__init__.py"), "w") as f:
            f.write("import builtins\\n"
                    "builtins.numpy_error = ImportError('numpy cannot be loaded here')\\n"
                    "raise builtins.numpy_error\\n")
        sys.path.insert(0, sys.argv[2])
    importlib.invalidate_caches()
    assert importlib.util.find_spec(FULL_NAME) is not None

def unblock_numpy():
    sys.path[:] = _saved_path
    importlib.invalidate_caches()

def describe(exc):
    tb = traceback.extract_tb(exc.__traceback__)
    return {{
        "type": type(exc).__name__,
        "message": str(exc),
        "name": getattr(exc, "name", None),
        "is_fake_error": exc is getattr(builtins, "numpy_error", None),
        "init_entries": [[e.filename, e.name] for e in tb if e.name == INIT_FUNCNAME],
    }}

def shared_object_path():
    return importlib.util.find_spec(FULL_NAME).origin

def top_level_spec():
    path = shared_object_path()
    loader = importlib.machinery.ExtensionFileLoader("_ssim_kernels", path)
    return importlib.util.spec_from_file_location("_ssim_kernels", path, loader=loader)

def tiny_call(m):
    np = sys.modules["numpy"]
    planes = np.ones((1, 4, 4), dtype=np.float32)
    kernel = np.full(3, 1 / 3, dtype=np.float32)
    sums = m.ssim_plane_sums(planes, planes, kernel, 1e-4, 9e-4, 1)
    return [[float(x) for x in a] for a in sums]
"""


def run_child(code, *argv):
    """Runs `code` after CHILD_PRELUDE in a fresh interpreter and returns what it reported."""
    proc = subprocess.run(
        [sys.executable, "-P", "-W", "error", "-c", CHILD_PRELUDE + textwrap.dedent(code), *argv],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, f"child failed (exit {proc.returncode}):\n{proc.stderr}"
    assert proc.stderr == "", proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def kernels():
    return importlib.import_module(FULL_NAME)


# --- attributes after import -----------------------------------------------------------------


def test_import_sets_up_the_module():
    facts = run_child("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vorlane.dense.structural._kernel._ssim_kernels as m
        f = m.ssim_plane_sums
        report(
            warnings=[str(w.message) for w in caught],
            name=m.__name__,
            doc=m.__doc__,
            loader_is_spec_loader=m.__loader__ is m.__spec__.loader,
            loader_type=type(m.__loader__).__name__,
            file=m.__file__,
            origin=m.__spec__.origin,
            package=m.__package__,
            has_path=hasattr(m, "__path__"),
            builtins_is_module=m.__builtins__ is builtins,
            np_is_registry_numpy=m.np is sys.modules["numpy"],
            test_type=type(m.__test__).__name__,
            test_len=len(m.__test__),
            func_names=[f.__name__, f.__qualname__, f.__module__],
            registry_is_module=sys.modules[FULL_NAME] is m,
        )
    """)
    assert facts["warnings"] == []
    assert facts["name"] == FULL_NAME
    assert facts["doc"] == MODULE_DOC
    assert facts["loader_is_spec_loader"]
    assert facts["loader_type"] == "ExtensionFileLoader"
    assert facts["file"] == facts["origin"]
    assert Path(facts["file"]).name.startswith("_ssim_kernels.")
    assert facts["package"] == "vorlane.dense.structural._kernel"
    assert not facts["has_path"]
    assert facts["builtins_is_module"]
    assert facts["np_is_registry_numpy"]
    assert (facts["test_type"], facts["test_len"]) == ("dict", 0)
    assert facts["func_names"] == ["ssim_plane_sums", "ssim_plane_sums", FULL_NAME]
    assert facts["registry_is_module"]


# An import spec as the create step sees it, and the attributes it must give the new module.
SPEC_CASES = {
    # every attribute present: each is copied, __path__ too since it is not None
    "all given": (
        "name=FULL_NAME, origin=path, loader='L', parent='P', submodule_search_locations=['S']",
        "{'__loader__': 'L', '__file__': path, '__package__': 'P', '__path__': ['S']}",
    ),
    # None is copied for loader, origin and parent, but gives no __path__
    "None values": (
        "name=FULL_NAME, origin=path, loader=None, parent=None, submodule_search_locations=None",
        "{'__loader__': None, '__file__': path, '__package__': None, '__path__': ABSENT}",
    ),
    # attributes the import spec does not have are skipped without an error
    "only name and origin": (
        "name=FULL_NAME, origin=path",
        "{'__file__': path, '__path__': ABSENT}",
    ),
}


@pytest.mark.parametrize("case", SPEC_CASES)
def test_create_step_copies_the_spec(case):
    spec_fields, expected = SPEC_CASES[case]
    facts = run_child(f"""
        import _imp, types
        path = shared_object_path()
        ABSENT = "absent"
        m = _imp.create_dynamic(types.SimpleNamespace({spec_fields}))
        expected = {expected}
        report(
            name=m.__name__,
            doc=m.__doc__,
            mismatches={{k: repr(getattr(m, k, ABSENT)) for k, v in expected.items()
                         if getattr(m, k, ABSENT) != v}},
            has_function=hasattr(m, "ssim_plane_sums"),
        )
    """)
    assert facts["name"] == FULL_NAME
    assert facts["doc"] == MODULE_DOC
    assert facts["mismatches"] == {}
    assert not facts["has_function"]  # the create step publishes nothing


def test_create_step_fails_when_the_spec_cannot_be_read():
    facts = run_child("""
        import _imp
        class Spec:
            name = FULL_NAME
            origin = shared_object_path()
            loader = None
            @property
            def parent(self):
                raise LookupError("no parent here")
        try:
            _imp.create_dynamic(Spec())
        except LookupError as e:
            report(error=str(e))
        else:
            report(error=None)
    """)
    assert facts["error"] == "no parent here"


# --- the function object ---------------------------------------------------------------------


def test_function_attributes(kernels):
    f = kernels.ssim_plane_sums
    assert (f.__name__, f.__qualname__, f.__module__) == ("ssim_plane_sums",) * 2 + (FULL_NAME,)
    assert f.__doc__ == FUNCTION_DOC
    assert len(f.__doc__) == 1214 and f.__doc__.isascii()


def test_function_signature(kernels):
    sig = inspect.signature(kernels.ssim_plane_sums)
    assert tuple(sig.parameters) == PARAMS
    for p in sig.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
        assert p.annotation is inspect.Parameter.empty
    assert sig.return_annotation is inspect.Signature.empty
    text = pydoc.plain(pydoc.render_doc(kernels.ssim_plane_sums))
    assert "ssim_plane_sums(planes1, planes2, kernel, c1, c2, num_threads)" in text


# --- the module's life after import ----------------------------------------------------------


@pytest.mark.parametrize("how", ["import after deleting the registry entry", "reload"])
def test_later_import_returns_the_same_module(how):
    facts = run_child(f"""
        import vorlane.dense.structural._kernel._ssim_kernels as m
        func = m.ssim_plane_sums
        rebound = object()
        m.np = rebound
        m.__test__["kept"] = 1
        if {how!r} == "reload":
            again = importlib.reload(m)
        else:
            del sys.modules[FULL_NAME]
            again = importlib.import_module(FULL_NAME)
        report(
            same=again is m,
            registry_is_module=sys.modules[FULL_NAME] is m,
            np_kept=m.np is rebound,
            test_kept=m.__test__ == {{"kept": 1}},
            same_function=m.ssim_plane_sums is func,
        )
    """)
    assert facts == dict.fromkeys(facts, True)


@pytest.mark.parametrize("registry_had_entry", [False, True])
def test_top_level_load(registry_had_entry):
    facts = run_child(f"""
        import types
        spec = top_level_spec()
        placeholder = types.ModuleType(FULL_NAME)
        if {registry_had_entry!r}:
            sys.modules[FULL_NAME] = placeholder
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        entry = sys.modules.get(FULL_NAME)
        report(
            name=m.__name__,
            package=m.__package__,
            file_is_origin=m.__file__ == spec.origin,
            entry=("module" if entry is m else "placeholder" if entry is placeholder
                   else repr(entry)),
            function_module=m.ssim_plane_sums.__module__,
            np_is_registry_numpy=m.np is sys.modules["numpy"],
            sums=tiny_call(m),
        )
    """)
    assert facts["name"] == "_ssim_kernels"
    assert facts["package"] == ""
    assert facts["file_is_origin"]
    assert facts["entry"] == ("placeholder" if registry_had_entry else "module")
    assert facts["function_module"] == FULL_NAME
    assert facts["np_is_registry_numpy"]
    assert facts["sums"] == [[pytest.approx(4.0)], [pytest.approx(4.0)]]


def test_top_level_load_after_import_gives_the_imported_module():
    facts = run_child("""
        import vorlane.dense.structural._kernel._ssim_kernels as m
        spec = top_level_spec()
        top = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(top)
        report(same=top is m, name=top.__name__)
    """)
    assert facts == {"same": True, "name": FULL_NAME}


def test_second_module_object_is_not_initialised():
    # Two module objects exist when the create step runs twice before the first exec step.
    facts = run_child("""
        spec = importlib.util.find_spec(FULL_NAME)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            error = str(e)
        else:
            error = None
        registry_is_first = sys.modules[FULL_NAME] is first
        del sys.modules[FULL_NAME]
        report(
            distinct=first is not second,
            error=error,
            second_has_function=hasattr(second, "ssim_plane_sums"),
            registry_is_first=registry_is_first,
            reimport_is_first=importlib.import_module(FULL_NAME) is first,
            first_works=tiny_call(first),
        )
    """)
    assert facts["distinct"]
    assert facts["error"] == REINIT
    assert not facts["second_has_function"]
    assert facts["registry_is_first"]
    assert facts["first_works"] == [[pytest.approx(4.0)], [pytest.approx(4.0)]]
    assert facts["reimport_is_first"]


# --- NumPy not importable --------------------------------------------------------------------

NUMPY_MODES = ["missing", "broken"]


def assert_numpy_error(mode, error):
    if mode == "missing":
        assert (error["type"], error["name"]) == ("ModuleNotFoundError", "numpy")
        assert error["message"] == "No module named 'numpy'"
    else:
        assert error["type"] == "ImportError" and error["is_fake_error"]
    # the import adds exactly one traceback entry of its own
    assert error["init_entries"] == [[SOURCE_FILE, INIT_FUNCNAME]]


@pytest.mark.parametrize("mode", NUMPY_MODES)
def test_import_without_numpy_fails_and_can_be_retried(mode, tmp_path):
    facts = run_child("""
        block_numpy()
        try:
            import vorlane.dense.structural._kernel._ssim_kernels
        except ImportError as e:
            import_error = describe(e)
        else:
            import_error = None
        registry_after_import = FULL_NAME in sys.modules

        # A top-level load leaves a handle on the module whose set-up failed.
        spec = top_level_spec()
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except ImportError as e:
            load_error = describe(e)
        else:
            load_error = None
        failed_facts = dict(
            has_function=hasattr(failed, "ssim_plane_sums"),
            has_np=hasattr(failed, "np"),
            has_test=hasattr(failed, "__test__"),
            registry_has_full_name=FULL_NAME in sys.modules,
        )

        unblock_numpy()
        m = importlib.import_module(FULL_NAME)
        report(
            import_error=import_error,
            registry_after_import=registry_after_import,
            load_error=load_error,
            failed=failed_facts,
            new_object=m is not failed,
            name=m.__name__,
            np_is_registry_numpy=m.np is sys.modules["numpy"],
            test_empty=m.__test__ == {},
            function_module=m.ssim_plane_sums.__module__,
            sums=tiny_call(m),
        )
    """, mode, str(tmp_path))
    assert_numpy_error(mode, facts["import_error"])
    assert not facts["registry_after_import"]
    assert_numpy_error(mode, facts["load_error"])
    # nothing is published, and the registry entry the exec step made is taken back
    assert facts["failed"] == dict.fromkeys(facts["failed"], False)
    assert facts["new_object"]
    assert facts["name"] == FULL_NAME
    assert facts["np_is_registry_numpy"] and facts["test_empty"]
    assert facts["function_module"] == FULL_NAME
    assert facts["sums"] == [[pytest.approx(4.0)], [pytest.approx(4.0)]]


# --- one interpreter per process -------------------------------------------------------------

SUB_IMPORT = (
    "import warnings\n"
    "warnings.filterwarnings('ignore', 'NumPy was imported from a Python sub-interpreter')\n"
    "import vorlane.dense.structural._kernel._ssim_kernels\n"
)


def describe_sub_result(name):
    return f"None if {name} is None else [{name}.type.__name__, {name}.msg]"


@pytest.mark.parametrize("main_import", ["succeeded", "failed"])
def test_second_interpreter_is_refused(main_import):
    facts = run_child(f"""
        import _interpreters
        m = None
        if {main_import!r} == "failed":
            block_numpy()
            try:
                import vorlane.dense.structural._kernel._ssim_kernels
            except ImportError as e:
                first_import = type(e).__name__
            unblock_numpy()
        else:
            import vorlane.dense.structural._kernel._ssim_kernels as m
            first_import = "ok"
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        sub = _interpreters.exec(iid, {SUB_IMPORT!r})
        _interpreters.destroy(iid)
        if m is None:
            # the claim stays with this interpreter, which can now import the module
            m = importlib.import_module(FULL_NAME)
        report(
            first_import=first_import,
            sub={describe_sub_result("sub")},
            registry_is_module=sys.modules[FULL_NAME] is m,
            sums=tiny_call(m),
        )
    """, "missing")
    assert facts["first_import"] == {"succeeded": "ok", "failed": "ModuleNotFoundError"}[main_import]
    assert facts["sub"] == ["ImportError", INTERPRETER_CHANGE]
    assert facts["registry_is_module"]
    assert facts["sums"] == [[pytest.approx(4.0)], [pytest.approx(4.0)]]


def test_first_interpreter_to_import_keeps_the_claim():
    facts = run_child(f"""
        import _interpreters
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        sub = _interpreters.exec(iid, {SUB_IMPORT!r})
        try:
            import vorlane.dense.structural._kernel._ssim_kernels
        except ImportError as e:
            main = [type(e).__name__, str(e)]
        else:
            main = None
        _interpreters.destroy(iid)
        report(sub={describe_sub_result("sub")}, main=main)
    """)
    assert facts == {"sub": None, "main": ["ImportError", INTERPRETER_CHANGE]}


def test_isolated_interpreter_is_refused_without_claiming():
    facts = run_child(f"""
        import _interpreters
        iid = _interpreters.create(_interpreters.new_config("isolated"))
        sub = _interpreters.exec(iid, {SUB_IMPORT!r})
        _interpreters.destroy(iid)
        import vorlane.dense.structural._kernel._ssim_kernels as m
        report(sub_error=None if sub is None else sub.type.__name__, sums=tiny_call(m))
    """)
    assert facts["sub_error"] == "ImportError"
    assert facts["sums"] == [[pytest.approx(4.0)], [pytest.approx(4.0)]]


# --- the shared object and its build ---------------------------------------------------------


# Symbols that libstdc++'s headers give default visibility (namespace std) are not the module's.
LIBSTDCXX_SYMBOL = re.compile(r"_Z(T[VIST])?N?K?St")


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils nm is not installed")
@pytest.mark.parametrize("module", [FULL_NAME, "vorlane.dense.structural._kernel._ssim_variants",
                                    "vorlane.dense.structural._kernel._ssim_batches"])
def test_only_the_init_function_is_exported(module):
    out = subprocess.run(
        ["nm", "-D", "--defined-only", importlib.util.find_spec(module).origin],
        capture_output=True, text=True, check=True,
    ).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    init = "PyInit_" + module.rpartition(".")[2]
    assert {n for n in names if not LIBSTDCXX_SYMBOL.match(n)} == {init}


def compile_commands():
    build_dir = os.environ.get("VORLANE_BUILD_DIR")
    if not build_dir:
        pytest.skip("VORLANE_BUILD_DIR is not set (tools/run sets it)")
    with open(Path(build_dir) / "compile_commands.json") as f:
        entries = json.load(f)
    commands = {}
    for e in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        commands[Path(e["file"]).name] = args
    return commands


# Every compiled source of the modules, with the vector paths of this machine's architecture.
VECTOR_PATH_SOURCES = {
    "x86_64": ["kernel_sse2.cpp", "kernel_avx2.cpp", "kernel_avx512.cpp"],
    "aarch64": ["kernel_neon.cpp"],
}.get(platform.machine(), [])
SOURCES = ["module.cpp", "entry.cpp", "geometry.cpp", "variants.cpp", "release.cpp", "kernel.cpp", "schedule.cpp",
           *VECTOR_PATH_SOURCES, "batches.cpp", "buffers.cpp", "luma.cpp", "squares.cpp"]


@pytest.mark.parametrize("source", SOURCES)
def test_sources_are_compiled_with_exact_float_flags(source):
    commands = compile_commands()
    assert source in commands, sorted(commands)
    args = commands[source]
    last = lambda prefix: [a for a in args if a.startswith(prefix)][-1:]  # noqa: E731
    assert last("-ffp-contract=") == ["-ffp-contract=off"]
    assert last("-std=") in (["-std=c++20"], ["-std=gnu++20"])
    assert last("-fvisibility=") == ["-fvisibility=hidden"]
    assert "-ffast-math" not in args and "-Ofast" not in args
