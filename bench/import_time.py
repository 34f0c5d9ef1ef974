"""Time of `import quorvex` against importing its dependencies alone.

Each import runs in a fresh interpreter; the figures are medians over
repeated runs, interleaved so that both sides see the same machine.
"""
import statistics
import subprocess
import sys
import time

RUNS = 15
DEPENDENCIES = "import meshio, npx, rich.console"
PACKAGE = "import quorvex"


def once(statement):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", statement], check=True)
    return time.perf_counter() - start


def main():
    once(PACKAGE)  # warm the file cache
    empty, deps, package = [], [], []
    for _ in range(RUNS):
        empty.append(once("pass"))
        deps.append(once(DEPENDENCIES))
        package.append(once(PACKAGE))
    base = statistics.median(empty)
    t_deps = statistics.median(deps) - base
    t_package = statistics.median(package) - base
    print("import time (median of %d, interpreter start-up of %.1f ms removed)" % (RUNS, base * 1e3))
    print("  dependencies alone  %7.1f ms" % (t_deps * 1e3))
    print("  import quorvex      %7.1f ms" % (t_package * 1e3))
    print("  quorvex / deps      %7.3f  (target: below 1.10)" % (t_package / t_deps))


if __name__ == "__main__":
    main()
