# Entry points: test, selftest, check, bench. Each makes what it needs
# (.venv, build directories, Debian packages) and can be run again.
SHELL := /bin/bash
.DEFAULT_GOAL := test

# python3.13 on PATH when it really runs, else the pyenv install; PYTHON= wins.
PYTHON ?= $(shell if python3.13 -c pass >/dev/null 2>&1; then command -v python3.13; \
  else ls -d $$(pyenv root 2>/dev/null || echo $$HOME/.pyenv)/versions/3.13.*/bin/python3.13 2>/dev/null \
  | grep -v 't/bin' | sort -V | tail -n 1; fi)

VENV := .venv
VPY := $(abspath $(VENV))/bin/python
TESTBUILD := build/tests
BENCHBUILD := build/bench
NATIVE_SOURCES := $(wildcard native/*) CMakeLists.txt pyproject.toml $(wildcard src/mivra/*.py)

export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: test selftest check bench native-tests py-tests

$(VENV)/.created:
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found; run make PYTHON=/path/to/python3.13" >&2; exit 1; }
	"$(PYTHON)" -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q scikit-build-core ninja cmake
	touch $@

# Installed without build isolation so the wheel's build tree is reused.
$(VENV)/.installed: $(VENV)/.created $(NATIVE_SOURCES)
	$(VPY) -m pip install -q --no-build-isolation '.[test]'
	touch $@

$(TESTBUILD)/build.ninja: $(VENV)/.created
	tools/ensure-debs.sh libgtest-dev
	cmake -S . -B $(TESTBUILD) -G Ninja -DMIVRA_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(VPY)

native-tests: $(TESTBUILD)/build.ninja
	cmake --build $(TESTBUILD)
	ctest --test-dir $(TESTBUILD) --output-on-failure -j $$(nproc)

py-tests: $(VENV)/.installed native-tests
	MIVRA_TEST_HELPERS=$(abspath $(TESTBUILD))/tests/helpers $(VPY) -m pytest -q

test: native-tests py-tests

selftest: $(VENV)/.installed
	$(VPY) -m mivra.selftest

$(VENV)/.bench-tools: $(VENV)/.created
	$(VPY) -m pip install -q matplotlib
	touch $@

# Not part of the tests: measures, then rewrites docs/benchmarks.md and .png.
bench: $(VENV)/.installed $(VENV)/.bench-tools
	tools/ensure-debs.sh libbenchmark-dev valgrind
	cmake -S . -B $(BENCHBUILD) -G Ninja -DMIVRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(VPY)
	cmake --build $(BENCHBUILD)
	$(VPY) bench/run.py --build $(BENCHBUILD) --out docs
