#!/usr/bin/env python3
"""How fast and how lean the command is.

For each size, a scratch directory of that many small *.dat files, 1% of
them held open by other processes, is examined by three runs, alternated,
each a number of times after one warm-up round:

  (a) dravolin "DIR/*.dat", the command enumerating the directory itself;
  (b) fuser(1) on the same files, named by the shell's glob through xargs;
  (c) bench/floor.c, the least work that gives a sound answer.

Half the held files are opened by dravolin-hold, as another user of the data
files would open them; the other half by plain read-only opens, which only
the command's lease test can see. Every run must name exactly the held files
as in use, or the benchmark fails.

With --crowd 0,500,2000, each size is measured again while that many more
processes each hold 33 descriptors open (bench/crowd.c), as on a busy file
server: fuser reads every process's descriptors, the command and the floor
none. A crowd is started before its runs and ended after them by its process
group, also when the benchmark fails or is interrupted; at its end the
benchmark checks that no process of any crowd is left.

Each run is started and timed by bench/measure.c: wall time around it, CPU
time and peak resident memory of its whole process tree from wait4(). It runs
in a session of its own, so that it has no terminal, as in a batch job.

A round runs each of the three once, in an order that changes from round to
round, so that each of two runs comes first as often as the other. The
ratios between two runs are taken within each round and their median given:
a slower spell of the machine then weighs on both sides of a ratio alike.
Below 1,000 files, where starting the process is most of a run, there are at
least 21 rounds, whatever --reps says.

Before the timed runs, the system calls of the command and of the floor are
counted with strace -f -c, over directories of free files: those of a run of
10 files, how many of them failed, and the calls per file.

With --plot FILE.svg it also draws bench/plot.gp's figure of the run, with
gnuplot: seconds against files, and with a crowd, seconds against the
processes on the machine at 10,000 files.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Files a holding process opens at most, well below a default limit of 1024
# descriptors.
HOLD_CHUNK = 200

# A plain opener: read-only opens, held until standard input closes.
OPENER = """
import os, sys
fds = [os.open(p, os.O_RDONLY) for p in sys.argv[1:]]
sys.stdout.write("ready\\n")
sys.stdout.flush()
sys.stdin.buffer.read()
"""

FUSER_SCRIPT = 'printf "%s\\0" "$1"/*.dat | xargs -0 fuser'

RUNS = ("dravolin", "fuser", "floor")

# The orders of the runs in successive rounds: all six, so that over six
# rounds each of two runs precedes the other three times, and arranged so
# that dravolin and the floor swap places from one round to the next.
ORDERS = ((0, 1, 2), (2, 1, 0), (0, 2, 1), (1, 2, 0), (1, 0, 2), (2, 0, 1))

# Below this many files the rounds are at least SMALL_ROUNDS.
SMALL_SIZE = 1000
SMALL_ROUNDS = 21

# The files that each process of a crowd holds open, beside its standard
# error: 33 descriptors a process, as many as a small server process has.
CROWD_FILES = 32

# The largest crowd: well within the kernel's default of 32,768 process ids.
CROWD_MAX = 20000

# The size of the second panel of the figure, if it was measured.
CROWD_PANEL_SIZE = 10000


class BenchError(Exception):
    pass


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP: the benchmark stops and cleans up."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class stop_on_signals:
    """Turns the first SIGINT, SIGTERM or SIGHUP into Interrupted, and
    ignores any after it, or any after ignore(), so that a second Ctrl-C
    cannot cut the cleanup short."""

    def __init__(self):
        self.raised = False
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, self.handler)

    def handler(self, signum, frame):
        if not self.raised:
            self.raised = True
            raise Interrupted(signum)

    def ignore(self):
        self.raised = True


def become_subreaper():
    """Makes this process the parent of its orphaned descendants, so that the
    processes of a crowd whose leader had to be killed are reaped here, and
    not left as zombies to an init that may not reap them."""
    PR_SET_CHILD_SUBREAPER = 36
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def parse_sizes(text):
    try:
        sizes = [int(s) for s in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("sizes must be numbers separated by commas")
    if not sizes or min(sizes) < 1:
        raise argparse.ArgumentTypeError("sizes must be at least 1")
    return sizes


def parse_crowd(text):
    try:
        crowd = [int(s) for s in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("crowd sizes must be numbers separated by commas")
    if not crowd or min(crowd) < 0 or max(crowd) > CROWD_MAX:
        raise argparse.ArgumentTypeError("crowd sizes must be from 0 to %d" % CROWD_MAX)
    return crowd


def parse_args():
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n\n")[0],
                                     allow_abbrev=False)
    parser.add_argument("--sizes", type=parse_sizes, default=[10, 100, 1000, 10000, 100000],
                        help="numbers of files, comma-separated (default: 10,100,1000,10000,100000)")
    parser.add_argument("--reps", type=int, default=5,
                        help="timed runs of each kind per size, at least %d below %d files (default: 5)"
                        % (SMALL_ROUNDS, SMALL_SIZE))
    parser.add_argument("--crowd", type=parse_crowd, default=[0], metavar="N,N,...",
                        help="measure each size again with N more processes holding descriptors open,"
                        " comma-separated (default: 0, a quiet machine)")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"),
                        help="build tree of the optimised command (default: build/bench)")
    parser.add_argument("--plot", metavar="FILE.svg",
                        help="draw seconds per run against the number of files into FILE.svg")
    args = parser.parse_args()
    if args.reps < 1:
        parser.error("--reps must be at least 1")
    if args.plot is not None and not args.plot.endswith((".svg", ".png")):
        parser.error("--plot takes a file name ending in .svg (or .png)")
    return args


def rounds_for(count, reps):
    return max(reps, SMALL_ROUNDS) if count < SMALL_SIZE else reps


def run_logged(argv, log):
    """Runs a build step; its output is shown only when it fails."""
    result = subprocess.run(argv, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log.write(result.stdout)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace"))
        raise BenchError("failed: " + " ".join(argv))


def build(build_dir):
    print("== building the command (Release) in", build_dir, flush=True)
    os.makedirs(build_dir, exist_ok=True)
    with open(os.path.join(build_dir, "bench-build.log"), "wb") as log:
        run_logged(["cmake", "--preset", "native", "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DDRAVOLIN_TESTS=OFF"], log)
        run_logged(["cmake", "--build", build_dir, "-j2", "--clean-first"], log)
        for program in ("floor", "measure", "crowd"):
            run_logged(["cc", "-O2", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-o",
                        os.path.join(build_dir, program), os.path.join(REPO, "bench", program + ".c")], log)


def make_files(directory, count):
    os.mkdir(directory)
    width = len(str(count - 1))
    payload = b"DRAVOLIN-BENCH\n"
    paths = []
    for i in range(count):
        path = os.path.join(directory, "f%0*d.dat" % (width, i))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, payload)
        os.close(fd)
        paths.append(path)
    return paths


def start_holders(build_dir, held):
    """Opens the held files from other processes; returns them once all hold."""
    hold = os.path.join(build_dir, "dravolin-hold")
    groups = [[hold] + held[0::2][i:i + HOLD_CHUNK] for i in range(0, len(held[0::2]), HOLD_CHUNK)]
    groups += [[sys.executable, "-c", OPENER] + held[1::2][i:i + HOLD_CHUNK]
               for i in range(0, len(held[1::2]), HOLD_CHUNK)]
    holders = []
    try:
        for argv in groups:
            holders.append(subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        for holder in holders:
            if holder.stdout.readline() != b"ready\n":
                raise BenchError("a holder did not get ready: " + " ".join(holder.args[:2]))
    except BaseException:
        stop_holders(holders)
        raise
    return holders


def stop_holders(holders):
    for holder in holders:
        try:
            holder.stdin.close()
        except OSError:
            pass
    for holder in holders:
        try:
            holder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()


def make_crowd_files(root):
    """The files that every process of a crowd holds open, outside the
    directories that are examined."""
    directory = os.path.join(root, "crowd")
    os.makedirs(directory, exist_ok=True)
    paths = []
    for i in range(CROWD_FILES):
        path = os.path.join(directory, "held%02d" % i)
        with open(path, "wb") as f:
            f.write(b"crowd\n")
        paths.append(path)
    return paths


class Crowds:
    """The crowds of the run, for the check at its end."""

    def __init__(self, build_dir):
        # The crowd program: no process may be left running it.
        self.program = os.path.realpath(os.path.join(build_dir, "crowd"))
        # How many crowds were started.
        self.started = 0
        # The process groups of the crowds not yet seen to have ended. An
        # ended crowd's group is forgotten, since its number can be reused.
        self.groups = set()

    def start(self, size, files):
        """Starts size more processes holding files open; returns the leader
        once all of them exist."""
        leader = subprocess.Popen([self.program, str(size)] + files, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, start_new_session=True)
        # The leader's process group is its own process id.
        self.groups.add(leader.pid)
        self.started += 1
        try:
            if leader.stdout.readline() != b"ready\n":
                raise BenchError("the crowd of %d processes did not get ready" % size)
        except BaseException:
            self.stop(leader)
            raise
        return leader

    def stop(self, leader):
        """Ends a crowd: closing its standard input makes the leader kill and
        reap its processes; if it has not ended within 30 seconds, its whole
        process group is killed."""
        try:
            leader.stdin.close()
        except OSError:
            pass
        try:
            leader.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill_group(leader.pid)
            leader.wait()
        leader.stdout.close()
        if not self.left(groups={leader.pid}):
            self.groups.discard(leader.pid)

    def kill_group(self, group):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # Orphans of the group come to this process, a subreaper, to reap.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.left(groups={group}):
            try:
                while os.waitid(os.P_PGID, group, os.WEXITED | os.WNOHANG) is not None:
                    pass
            except ChildProcessError:
                pass
            time.sleep(0.05)

    def left(self, groups=None):
        """The processes still in a crowd's process group or running the
        crowd program, zombies included: a (process id, group) for each."""
        groups = self.groups if groups is None else groups
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                group = int(fields[2])
            except (OSError, IndexError, ValueError):
                continue
            try:
                program = os.readlink("/proc/%s/exe" % name)
            except OSError:
                program = None
            if group in groups or program == self.program:
                found.append((int(name), group))
        return found

    def check_none_left(self):
        """Fails if any process of a crowd is still there, after ending it."""
        left = self.left()
        if left:
            # A crowd leads its own group, so the groups found are crowds'.
            for group in self.groups | {group for _, group in left}:
                self.kill_group(group)
            self.groups.clear()
            raise BenchError("%d processes of a crowd were left behind (process ids %s); killed"
                             % (len(left), ", ".join(str(pid) for pid, _ in left[:5])))


def process_count():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def timed_run(build_dir, argv, stdout_path, stderr_path):
    """Runs argv to completion; returns (exit status, wall s, CPU s, peak RSS KiB).
    Interrupted, measure kills the run's whole session before it ends."""
    measure = os.path.join(build_dir, "measure")
    process = subprocess.Popen([measure, stdout_path, stderr_path] + argv, stdout=subprocess.PIPE)
    try:
        output, _ = process.communicate()
    except BaseException:
        process.terminate()
        process.wait()
        raise
    if process.returncode != 0:
        raise BenchError("measure failed with status %d" % process.returncode)
    status, wall, cpu, rss = output.split()
    return int(status), float(wall), float(cpu), int(rss)


REPORT_LINE = re.compile(r"File (.*) has (no users|users active)\.")
SUMMARY = re.compile(r"Files With (No Users|Users Active): (\d+)")


def in_use_from_report(name, text, total):
    """The files that a report of the command's form names as in use."""
    in_use, free, summary = set(), 0, {}
    for line in text.splitlines():
        match = REPORT_LINE.fullmatch(line)
        total_line = SUMMARY.fullmatch(line)
        if match and match.group(2) == "users active":
            in_use.add(match.group(1))
        elif match:
            free += 1
        elif total_line:
            summary[total_line.group(1)] = int(total_line.group(2))
        elif line:
            raise BenchError("%s: unexpected line: %s" % (name, line))
    if free + len(in_use) != total:
        raise BenchError("%s reported %d files of %d" % (name, free + len(in_use), total))
    if summary != {"No Users": free, "Users Active": len(in_use)}:
        raise BenchError("%s: the summary does not add up: %s" % (name, summary))
    return in_use


# fuser writes "NAME:" and the access letters to standard error, the process
# ids to standard output, and nothing for a file that nobody has open.
FUSER_NAME = re.compile(r"(/.*\.dat):")


def in_use_from_fuser(text):
    return {m.group(1) for m in map(FUSER_NAME.match, text.splitlines()) if m}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check_run(name, status, out_path, err_path, total, held):
    if name == "fuser":
        # xargs says 123 when some fuser found no user among its names.
        if status not in (0, 123):
            raise BenchError("fuser ended with status %d:\n%s" % (status, read(err_path)[-2000:]))
        in_use = in_use_from_fuser(read(err_path))
    else:
        if status != 0:
            raise BenchError("%s ended with status %d:\n%s" % (name, status, read(err_path)[-2000:]))
        in_use = in_use_from_report(name, read(out_path), total)
    if in_use != held:
        missing, extra = sorted(held - in_use), sorted(in_use - held)
        raise BenchError("%s disagrees with the held files: missed %d %s, named %d more %s"
                         % (name, len(missing), missing[:3], len(extra), extra[:3]))


def run_rounds(root, build_dir, runs, count, held, rounds):
    """Runs the rounds of one size on the machine as it is; returns each
    run's (wall, CPU, peak RSS) of the timed rounds."""
    results = {name: [] for name, _ in runs}
    # Round 0 warms the caches and is not counted.
    for rnd in range(rounds + 1):
        for name, argv in (runs[i] for i in ORDERS[rnd % len(ORDERS)]):
            out_path = os.path.join(root, name + ".out")
            err_path = os.path.join(root, name + ".err")
            status, wall, cpu, rss = timed_run(build_dir, argv, out_path, err_path)
            check_run(name, status, out_path, err_path, count, held)
            if rnd > 0:
                results[name].append((wall, cpu, rss))
    return results


def bench_size(root, build_dir, count, rounds, crowd_sizes, crowds, crowd_files):
    """Measures one size with each crowd in turn; returns a list of
    (crowd, processes on the machine, results)."""
    directory = os.path.join(root, str(count))
    paths = make_files(directory, count)
    held = paths[::100]
    runs = [
        ("dravolin", [os.path.join(build_dir, "dravolin"), directory + "/*.dat"]),
        ("fuser", ["sh", "-c", FUSER_SCRIPT, "sh", directory]),
        ("floor", [os.path.join(build_dir, "floor"), directory + "/*.dat"]),
    ]
    measured = []
    holders = start_holders(build_dir, held)
    try:
        for crowd in crowd_sizes:
            leader = crowds.start(crowd, crowd_files) if crowd else None
            try:
                processes = process_count()
                print("   {}: {:,} processes on the machine".format(
                    "crowd of {:,}".format(crowd) if crowd else "no crowd", processes), flush=True)
                results = run_rounds(root, build_dir, runs, count, set(held), rounds)
            finally:
                if leader is not None:
                    crowds.stop(leader)
            measured.append((crowd, processes, results))
    finally:
        stop_holders(holders)
        shutil.rmtree(directory, ignore_errors=True)
    return measured


SYSCALL_SIZES = (10, 1010)


class NotCounted(Exception):
    pass


def strace_totals(argv, log_path):
    """Runs argv under strace -f -c; returns (system calls, failed ones)."""
    with open(os.devnull, "wb") as null:
        try:
            status = subprocess.call(["strace", "-f", "-c", "-o", log_path] + argv, stdout=null, stderr=null)
        except OSError as error:
            raise NotCounted("strace cannot be run: %s" % error)
    if status != 0:
        raise NotCounted("strace of %s ended with %d" % (os.path.basename(argv[0]), status))
    with open(log_path) as log:
        for line in log:
            fields = line.split()
            if fields and fields[-1] == "total":
                calls = int(fields[3])
                errors = int(fields[4]) if len(fields) == 6 else 0
                return calls, errors
    raise NotCounted("no total in the strace summary of " + os.path.basename(argv[0]))


def count_syscalls(root, build_dir):
    """The system calls of the command and of the floor, counted by strace
    over directories of free files: the calls of a run of 10 files, of which
    how many failed, and per file the difference between a run of 1,010
    files and one of 10, divided by 1,000. Where strace cannot trace (a
    container without ptrace), the reason instead: the timings do not
    depend on it."""
    counts = {}
    directories = {}
    for count in SYSCALL_SIZES:
        directories[count] = os.path.join(root, "syscalls-%d" % count)
        make_files(directories[count], count)
    try:
        for name, program in (("dravolin", os.path.join(build_dir, "dravolin")),
                              ("floor", os.path.join(build_dir, "floor"))):
            totals = {count: strace_totals([program, directories[count] + "/*.dat"],
                                           os.path.join(root, "strace.txt"))
                      for count in SYSCALL_SIZES}
            small, large = SYSCALL_SIZES
            counts[name] = (totals[small][0], totals[small][1],
                            (totals[large][0] - totals[small][0]) / (large - small))
    except NotCounted as reason:
        return str(reason)
    finally:
        for directory in directories.values():
            shutil.rmtree(directory, ignore_errors=True)
    return counts


def print_syscalls(counts):
    print()
    if isinstance(counts, str):
        print("System calls not counted: " + counts)
        return
    print("System calls, counted with strace -f -c over directories of free files; per file: (calls at")
    print("{1:,} files - calls at {0:,}) / {2:,}.".format(SYSCALL_SIZES[0], SYSCALL_SIZES[1],
                                                          SYSCALL_SIZES[1] - SYSCALL_SIZES[0]))
    print()
    print("| run | calls at {0} files | failed at {0} files | per file |".format(SYSCALL_SIZES[0]))
    print("|-----|------:|------:|------:|")
    for name in ("dravolin", "floor"):
        calls, errors, per_file = counts[name]
        print("| {} | {} | {} | {:.2f} |".format(name, calls, errors, per_file))


def summarise(results):
    """Per run: the median, fastest and slowest wall time, the median CPU
    time and the largest peak RSS; and the medians of the per-round ratios
    of dravolin to fuser (a/b) and to the floor (a/c)."""
    stats = {}
    for name, samples in results.items():
        walls = [s[0] for s in samples]
        stats[name] = {
            "runs": len(samples),
            "wall": statistics.median(walls),
            "wall_min": min(walls),
            "wall_max": max(walls),
            "cpu": statistics.median(s[1] for s in samples),
            "rss": max(s[2] for s in samples),
        }
    a = results["dravolin"]
    for other, key in (("fuser", "a/b"), ("floor", "a/c")):
        for index, kind in ((0, "wall"), (1, "cpu")):
            stats[key + " " + kind] = median_ratio([s[index] for s in a],
                                                   [s[index] for s in results[other]])
    return stats


def median_ratio(xs, ys):
    """The median of x/y over the rounds; nan where no y is above zero."""
    ratios = [x / y for x, y in zip(xs, ys) if y > 0]
    return statistics.median(ratios) if ratios else float("nan")


def print_tables(all_results):
    """The results, a row per size and crowd: all_results holds
    (files, crowd, processes on the machine, stats)."""
    print()
    print("Medians of the timed runs; crowd: the processes added, each holding 33 descriptors; wall")
    print("range fastest-slowest; CPU is user + system of the whole process tree; peak RSS is the")
    print("largest of the runs.")
    print()
    print("| files | crowd | run | wall s | wall range s | CPU s | files/s | peak RSS KiB |")
    print("|------:|------:|-----|-------:|-------------:|------:|--------:|-------------:|")
    for count, crowd, _, stats in all_results:
        for name in RUNS:
            s = stats[name]
            print("| {:,} | {:,} | {} | {:.4f} | {:.4f}-{:.4f} | {:.4f} | {:,.0f} | {:,} |".format(
                count, crowd, name, s["wall"], s["wall_min"], s["wall_max"], s["cpu"], count / s["wall"],
                s["rss"]))
    print()
    print("a = dravolin, b = fuser, c = floor; medians of the ratios within each round (below 1: a is")
    print("faster).")
    print()
    print("| files | crowd | rounds | a/b wall | a/c wall | a/b CPU | a/c CPU | peak RSS of a KiB |")
    print("|------:|------:|-------:|---------:|---------:|--------:|--------:|------------------:|")
    for count, crowd, _, stats in all_results:
        print("| {:,} | {:,} | {} | {:.2f} | {:.2f} | {:.2f} | {:.2f} | {:,} |".format(
            count, crowd, stats["dravolin"]["runs"], stats["a/b wall"], stats["a/c wall"], stats["a/b cpu"],
            stats["a/c cpu"], stats["dravolin"]["rss"]))


def print_targets(all_results):
    """The goals, as information: only a disagreement fails the benchmark.
    Within 1.10 times the floor at every size: below 1,000 files a run is
    mostly the start of its process, from 10,000 on mostly the work per
    file, and the command is held to the floor's cost for both."""
    lines = []
    for count, crowd, _, stats in all_results:
        limit = 1.10
        where = "{:,}".format(count) + (", crowd {:,}".format(crowd) if crowd else "")
        lines.append("target at {}: a within {}x of the floor: {:.2f}x, {}".format(
            where, limit, stats["a/c wall"], "met" if stats["a/c wall"] <= limit else "MISSED"))
        if count >= 10000:
            lines.append("target at {}: a faster than fuser: {:.2f}x, {}".format(
                where, stats["a/b wall"], "met" if stats["a/b wall"] < 1 else "MISSED"))
    # Memory, on the machine with the fewest processes.
    quiet = [(count, stats) for count, crowd, _, stats in all_results
             if crowd == min(r[1] for r in all_results)]
    if lines or len(quiet) > 1:
        print()
    for line in lines:
        print(line)
    if len(quiet) > 1:
        (small, s_stats), (large, l_stats) = quiet[0], quiet[-1]
        small_rss, large_rss = s_stats["dravolin"]["rss"], l_stats["dravolin"]["rss"]
        growth = large_rss / small_rss - 1
        print("target: peak RSS of a at {:,} vs {:,} files: {:,} vs {:,} KiB ({:+.1%}), {}".format(
            small, large, small_rss, large_rss, growth, "met" if abs(growth) <= 0.10 else "MISSED"))


def write_plot_data(path, rows, key):
    """A line per row: key(row), then the median, fastest and slowest wall
    seconds of dravolin, of fuser and of the floor."""
    with open(path, "w") as f:
        for row in rows:
            stats = row[3]
            f.write("%d" % key(row))
            for name in RUNS:
                s = stats[name]
                f.write(" %.6f %.6f %.6f" % (s["wall"], s["wall_min"], s["wall_max"]))
            f.write("\n")


def plot(all_results, path, root):
    """Draws bench/plot.gp's figure of the results into path: seconds against
    files on the machine with the fewest processes and, when crowds were
    measured, seconds against the processes on the machine at 10,000 files
    (or at the largest size, if 10,000 was not measured)."""
    least = min(crowd for _, crowd, _, _ in all_results)
    by_size = [row for row in all_results if row[1] == least]
    data = os.path.join(root, "plot.dat")
    write_plot_data(data, by_size, key=lambda row: row[0])
    sizes = [row[0] for row in by_size]
    settings = "data='{}'; output='{}'; xmin={}; xmax={}; note='{}'".format(
        gnuplot_quoted(data), gnuplot_quoted(os.path.abspath(path)), min(sizes) / 2, max(sizes) * 2,
        gnuplot_quoted(machine_note()))
    if len({row[1] for row in all_results}) > 1:
        panel_size = CROWD_PANEL_SIZE if CROWD_PANEL_SIZE in sizes else max(sizes)
        by_crowd = sorted((row for row in all_results if row[0] == panel_size), key=lambda row: row[2])
        crowd_data = os.path.join(root, "plot-crowd.dat")
        write_plot_data(crowd_data, by_crowd, key=lambda row: row[2])
        settings += "; crowd_data='{}'; crowd_files='{:,}'; crowd_xmax={}; quiet_processes={}".format(
            gnuplot_quoted(crowd_data), panel_size, max(row[2] for row in by_crowd) * 1.08, by_crowd[0][2])
    result = subprocess.run(["gnuplot", "-e", settings, os.path.join(REPO, "bench", "plot.gp")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0 or not os.path.isfile(path) or not os.path.getsize(path):
        sys.stderr.write(result.stdout.decode(errors="replace"))
        raise BenchError("gnuplot could not draw " + path)


def gnuplot_quoted(text):
    """text for a single-quoted gnuplot string, in which only ' is special."""
    return text.replace("'", "''")


def machine_note():
    """When and where: the date, the processor, its cores and the kernel."""
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = " ".join(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    return "bench/run, {}, {}, {} cores, Linux {}".format(
        time.strftime("%Y-%m-%d"), model, os.cpu_count(), os.uname().release)


def main():
    args = parse_args()
    build_dir = os.path.abspath(args.build_dir)
    # Every run rebuilds its tree from scratch: never someone else's.
    if os.path.realpath(build_dir) == os.path.realpath(os.path.join(REPO, "build", "native")):
        print("bench/run: build/native is not the benchmark's to rebuild; use --build-dir", file=sys.stderr)
        return 2
    interruptions = stop_on_signals()
    become_subreaper()
    root = None
    crowds = Crowds(build_dir)
    status = 0
    try:
        build(build_dir)
        root = tempfile.mkdtemp(prefix="dravolin-bench.")
        crowd_sizes = sorted(set(args.crowd))
        crowd_files = make_crowd_files(root) if max(crowd_sizes) > 0 else []
        syscalls = count_syscalls(root, build_dir)
        print_syscalls(syscalls)
        print(flush=True)
        all_results = []
        for count in sorted(set(args.sizes)):
            rounds = rounds_for(count, args.reps)
            print("== {:,} files, {} held open, {} timed run{} of each".format(
                count, len(range(0, count, 100)), rounds, "" if rounds == 1 else "s"), flush=True)
            for crowd, processes, results in bench_size(root, build_dir, count, rounds, crowd_sizes, crowds,
                                                        crowd_files):
                all_results.append((count, crowd, processes, summarise(results)))
        print_tables(all_results)
        print_syscalls(syscalls)
        print_targets(all_results)
        print("\nall runs agreed on the files in use")
        if args.plot is not None:
            plot(all_results, args.plot, root)
            print("figure drawn in", args.plot)
    except BenchError as error:
        print("bench/run: " + str(error), file=sys.stderr)
        status = 1
    except Interrupted as interruption:
        print("bench/run: stopped by %s" % interruption, file=sys.stderr)
        status = 128 + interruption.signum
    finally:
        # A signal from here on no longer cuts the cleanup short.
        interruptions.ignore()
        if root is not None:
            shutil.rmtree(root, ignore_errors=True)
        try:
            crowds.check_none_left()
            left_behind = False
        except BenchError as error:
            print("bench/run: " + str(error), file=sys.stderr)
            left_behind = True
    if crowds.started and not left_behind:
        print("no process of the {} crowd{} is left".format(
            crowds.started, "" if crowds.started == 1 else "s"))
    return status or (1 if left_behind else 0)


if __name__ == "__main__":
    sys.exit(main())
