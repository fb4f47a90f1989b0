"""per_thread's table pointer as a client's compiler sees it: in an
extension module (-fPIC, the compiler's default TLS model), get() must reach
it with one load off the thread pointer on glibc, not through the dynamic
model's resolver call on every get()."""

import platform
import shutil
import subprocess
import sysconfig
from pathlib import Path

import mivra
import pytest

CLIENT = """
#include "mivra_weave.hpp"
struct counter { long n = 0; };
extern mivra::per_thread<counter>* object;
long read_it() { return object->get().n; }
"""

# compiler, relocation of the initial-exec model, relocations of the dynamic
# models (general dynamic, and TLS descriptors, aarch64's default). The
# cross compiler reads the host's Python headers, which serve for this.
TARGETS = [
    ("g++", "R_X86_64_GOTTPOFF", ("R_X86_64_TLSGD", "R_X86_64_GOTPC32_TLSDESC")),
    ("clang++", "R_X86_64_GOTTPOFF", ("R_X86_64_TLSGD", "R_X86_64_GOTPC32_TLSDESC")),
    ("aarch64-linux-gnu-g++", "R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21",
     ("R_AARCH64_TLSDESC_ADR_PAGE21", "R_AARCH64_TLSGD_ADR_PAGE21")),
]

pytestmark = [
    pytest.mark.builds,
    pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="initial-exec is glibc's only"),
]


@pytest.mark.parametrize("standard", ["c++17", "c++20"])
@pytest.mark.parametrize(("compiler", "initial_exec", "dynamic"), TARGETS,
                         ids=[t[0] for t in TARGETS])
def test_get_reads_the_table_pointer_off_the_thread_pointer(
        tmp_path: Path, compiler: str, initial_exec: str, dynamic: tuple[str, ...],
        standard: str) -> None:
    if shutil.which(compiler) is None:
        pytest.skip(f"no {compiler}")
    source, obj = tmp_path / "client.cpp", tmp_path / "client.o"
    source.write_text(CLIENT)
    subprocess.run([compiler, f"-std={standard}", "-O2", "-fPIC", "-fvisibility=hidden",
                    "-isystem", sysconfig.get_paths()["include"], "-I", mivra.get_include(),
                    "-c", str(source), "-o", str(obj)], check=True)
    relocations = subprocess.run(["readelf", "-rW", str(obj)], capture_output=True, text=True,
                                 check=True).stdout
    assert initial_exec in relocations
    assert not [r for r in dynamic if r in relocations]
    assert "__tls_get_addr" not in relocations
