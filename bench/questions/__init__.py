"""The questions docs/benchmarks.md answers: one module each, named after its
question. bench/run.py imports those named in its QUESTIONS, in the report's
order, with bench/ on sys.path, so a module imports the shared helpers as
`common`.

A question module provides, and the driver calls in this order:

run(bench: common.Bench) -> Json
    Measures, and returns the raw results: anything json.dumps takes. The
    driver keeps them in <build>/results/<name>.json; with --reuse it reads
    the stored ones and does not call run(). The runners, all in common:
    - native_cases(bench, group): the question's cases (the first part of
      their names) from the one run of mivra_bench_native every question
      shares; gbench(binary, out) runs another Google Benchmark binary;
    - python_rounds(bench, name, seconds): the module's cases() timed in
      bench.rounds rotated rounds, in a process of its own;
    - instructions(command): callgrind's count of one run; callgrind(bench,
      name, case, loops) counts one of cases() and its functions, and
      counted_per_loop(bench, name, cases, loops) several (by key), per
      loop, less a run for no loops, or gives None without valgrind;
    - free_threaded_run(bench, env): bench/free_threaded/scaling.py under
      one of bench.free_threaded's interpreters;
    - load_weave(directory), in cases(): a copy of _weave built elsewhere,
      loaded by path beside the installed one.
    A run() that is only one of these calls is a functools.partial of it,
    as python_thread_exit's is.
    The driver is pinned to one CPU and so is what it starts; bench.cpus is
    every CPU it had, for a question that must spread its work over them
    (start it with preexec_fn=lambda: os.sched_setaffinity(0, bench.cpus)).
    Every environment a question needs (another interpreter's venv and
    build) is built by make bench and named in bench; a question builds
    none. Where it cannot measure (no valgrind, no such interpreter), run()
    returns what says so, such as None, and answer() keeps its heading and
    says why in one line, as instruction_profile does.

figures(raw: Json, results: Mapping[str, Json]) -> Figures
    Derives every figure the question reports, once: ratios, per-unit
    costs, lines. results holds every question's raw results by module
    name, for a question that cites another's (python_call_path cites
    instruction_profile's); read it with .get(), as a question may be left
    out of QUESTIONS. common.Timed holds what most questions have (rounds,
    times, ratios within rounds by what they compare, such as a pair of its
    times, callgrind's counts); a Figures that needs more adds its fields to
    it. Where the raw results are the figures as they stand, figures =
    common.as_measured.

answer(figures: Figures) -> common.Answer
    Writes the question's part of the report from its figures only:
    - section: its Markdown lines, from its "## " heading on, with each
      of its plots' image() where the plot is to be read;
    - targets: its common.Target rows of "Against the targets";
    - behind: its bullets of "Where a ratio puts us behind, and why";
    - plots: its common.Plot records, each a name, the words that stand
      for it (its template's "plot" block) and a function that draws it
      on one matplotlib Axes, written to docs/benchmarks/<name>.png;
    - unmeasured: what it could not measure, which make bench prints last.
    Its prose lives beside it in questions/<name>.md, blocks opened by
    "%% NAME" and filled in by common.prose(name, block, **values), fixed
    tables too; common.section() writes the heading and the first block,
    texts() joins sentence blocks, target_rows() makes its rows of "Against
    the targets" from its limits and its "target KEY" and "measured KEY"
    blocks, target_table() shows them again, held_target() holds a ratio of
    two of a Timed's times in instructions where callgrind counted them and
    otherwise in time, and line_plot(), mechanism_plot() and bar_plot()
    draw the usual plots. The values name the figures: keyed() names
    nested figures by their keys joined with "_" (as
    native_cost_per_destructor's cells), timed_values() a Timed's times,
    ratios and counts, counted_values() callgrind's counts alone (n_<key>,
    none where it did not count).

cases(modules: Path) -> dict[str, common.Case], only with Python loops
    Called in bench/py_bench.py's process with the bench build's helper
    modules (the directory `modules`) on sys.path: the loops to time, by case
    name. Import the modules under test inside it.

A question module takes the plots' type as common.Axes and imports no
matplotlib, since the process of bench/py_bench.py imports the module too.

Adding a question is one new module here (and its template) and one line:
write questions/<name>.py, and put "<name>" in QUESTIONS in bench/run.py
where its section goes. Then
`bench/run.py --only <name>` measures it alone and re-reads the others.
"""
