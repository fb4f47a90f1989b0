"""tools/check-wheel.sh's checks of the C library, on shared objects made to
break one rule each: a musl module needs libc.musl-ARCH.so.1 alone, carries
no glibc symbol version and uses no libc symbol that musl 1.2.3 lacks, which
no other tool sees, since musl has no symbol versions."""

import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.tooling

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check-wheel.sh"
MUSL_X86 = "musllinux_1_2_x86_64"
GLIBC_X86 = "manylinux_2_17_x86_64"


@pytest.fixture(scope="module")
def musl_libc() -> None:
    """bookworm's musl, the oldest the wheels claim, which the check reads;
    another system's musl package is another version, which it refuses."""
    if "VERSION_CODENAME=bookworm" not in Path("/etc/os-release").read_text():
        pytest.skip("the check holds modules to bookworm's musl, and this system is another")
    subprocess.run([str(ROOT / "tools" / "ensure-debs.sh"), "musl"], check=True)
    assert b"\x001.2.3\x00" in Path("/lib/x86_64-linux-musl/libc.so").read_bytes()


def shared_object(directory: Path, name: str, uses: list[str], libc: str) -> Path:
    """A shared object that calls each of uses, linked against glibc or
    against a stand-in named as Alpine names musl's libc."""
    source = directory / f"{name}.c"
    calls = "".join(f"extern void {symbol}(void); {symbol}();" for symbol in uses)
    # Each as void f(void), not its real type: -fno-builtin keeps GCC from minding.
    source.write_text(f"void touch(void) {{ {calls} }}\n")
    out = directory / f"{name}.so"
    command = ["gcc", "-shared", "-fPIC", "-fno-builtin", "-o", str(out), str(source)]
    if libc == "musl":
        stand_in = directory / "libc.musl-x86_64.so.1"
        if not stand_in.exists():
            empty = directory / "empty.c"
            empty.write_text("int stand_in;\n")
            subprocess.run(["gcc", "-shared", "-fPIC", "-nostdlib", "-o", str(stand_in), str(empty),
                            "-Wl,-soname,libc.musl-x86_64.so.1"], check=True)
        command += ["-nostdlib", "-L", str(directory), "-Wl,--no-as-needed", "-l:libc.musl-x86_64.so.1"]
    subprocess.run(command, check=True)
    return out


CASES = [
    # id, calls, linked against, platform, what the check must say or None
    ("musl-module", ["strlen", "pthread_key_create", "PyLong_FromVoidPtr"], "musl", MUSL_X86, None),
    ("glibc-module-as-musl", ["strlen"], "glibc", MUSL_X86, "needs libc.so.6, which is not musl's"),
    ("newer-musl-symbol", ["strlen", "preadv2", "statx"], "musl", MUSL_X86,
     "uses what musl 1.2.3 lacks: preadv2 statx"),
    ("glibc-module", ["strlen"], "glibc", GLIBC_X86, None),
    ("musl-module-as-glibc", ["strlen"], "musl", GLIBC_X86,
     "needs libc.musl-x86_64.so.1, which is not glibc's"),
]


@pytest.mark.parametrize(("uses", "libc", "platform", "fault"), [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_the_c_library_checks(
    musl_libc: None, tmp_path: Path, uses: list[str], libc: str, platform: str, fault: str | None
) -> None:
    module = shared_object(tmp_path, "_weave", uses, libc)
    result = subprocess.run([str(CHECK), "--module", str(module), platform],
                            capture_output=True, text=True, timeout=60)
    if fault is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert fault in result.stderr
