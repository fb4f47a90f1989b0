"""Each installed native module exports exactly its public native API: its
entry point is PyInit_<name>, or for abi3t, which has no module definition,
the export hook PyModExport_<name>."""

import importlib.util
import shutil
import subprocess

import pytest

REFERENCE_HELPERS = {
    "ConcurrentRegisterReference",
    "ConcurrentGetNewReference",
    "ConcurrentXGetNewReference",
    "ConcurrentTryIncReference",
}
EXPORTS = {
    "_weave": {
        "wvls_key_create",
        "wvls_key_delete",
        "wvls_set_value",
        "wvls_get_value",
        "register_wvls_destructor",
        "unregister_wvls_destructor",
        "wvls_destructors_invoke",
    }
    | REFERENCE_HELPERS,
    "_sorvane": REFERENCE_HELPERS,
}
# Section bounds and init stubs that some linkers export from every shared
# object; no source of ours can define them.
LINKER_SYMBOLS = {"_edata", "_end", "__bss_start", "_init", "_fini"}


def defined_dynamic_symbols(path: str) -> set[str]:
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to read the exported symbols"
    listing = subprocess.run(
        [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True
    ).stdout
    # "address type name[@version]"
    return {line.split()[2].split("@")[0] for line in listing.splitlines() if line.strip()}


@pytest.mark.parametrize("module, expected", EXPORTS.items(), ids=EXPORTS.keys())
def test_exact_exported_symbols(module: str, expected: set[str]) -> None:
    spec = importlib.util.find_spec(f"mivra.{module}")
    assert spec is not None and spec.origin is not None, f"mivra.{module} is not installed"
    entry = "PyModExport_" if spec.origin.endswith(".abi3t.so") else "PyInit_"
    assert defined_dynamic_symbols(spec.origin) - LINKER_SYMBOLS == expected | {entry + module}
