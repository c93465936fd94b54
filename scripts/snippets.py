#!/usr/bin/env python3
"""Keeps the code and the sample outputs of README.md and docs/*.md true.

Every ```cpp and ```python block of those pages is preceded by a marker that
names the file it quotes:

    <!-- snippet: examples/snippets/open_board.cpp#open -->

`#open` names a region of the file, the lines between `// [open]` and
`// [/open]` (`# [open]` and `# [/open]` in Python), taken without their
common indentation and with any marker lines of other regions left out;
without it the block is the whole file. A sample output is a block preceded by

    <!-- output: open_board -->

where `open_board` is a program of examples/snippets/programs.txt; it must be
what that program printed when the runner ran it (its standard output, then
its standard error: a snippet that stops on an error says why there), after
this normalisation,
which is all that varies from run to run:

  - the simulated board's path: /dev/pts/<n> reads /dev/pts/N in both;
  - a line `...` of the sample stands for any number of lines of the output
    (the sample leaves them out);
  - in a line of the sample, `<any>` stands for any text (a timing, a count
    of random events).

    python3 scripts/snippets.py check-sources          # code blocks = files
    python3 scripts/snippets.py run --stage ... --bin ...  # run and compare
    python3 scripts/snippets.py update [--outputs DIR]  # rewrite the blocks

`update` rewrites the quoted blocks from the files, and with --outputs the
sample outputs from a folder of outputs a run left (`run --keep DIR`),
keeping their `...` lines where the output still has the lines around them.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = os.path.join(ROOT, "examples", "snippets", "programs.txt")

MARK = re.compile(r"^<!--\s*(snippet|output):\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)```(\w*)\s*$")
CODE_LANGS = {"cpp", "c++", "python", "py"}


def doc_files():
    files = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            files.append(os.path.join(docs, name))
    return files


class Block:
    """A fenced block of a page: its language, its lines, the marker before it."""

    def __init__(self, path, start, end, lang, lines, mark):
        self.path, self.start, self.end, self.lang, self.lines, self.mark = path, start, end, lang, lines, mark

    def where(self):
        return "%s:%d" % (os.path.relpath(self.path, ROOT), self.start + 1)


def blocks(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and not re.match(r"^\s*```\s*$", lines[j]):
            j += 1
        if j == len(lines):
            raise SystemExit("%s:%d: unclosed code block" % (os.path.relpath(path, ROOT), i + 1))
        mark = None
        k = i - 1
        while k >= 0 and lines[k].strip() == "":
            k -= 1
        if k >= 0:
            mm = MARK.match(lines[k].strip())
            if mm:
                mark = (mm.group(1), mm.group(2))
        out.append(Block(path, i, j, m.group(2).lower(), lines[i + 1:j], mark))
        i = j + 1
    return lines, out


def region(ref):
    """The lines a `snippet:` marker names."""
    file, _, name = ref.partition("#")
    full = os.path.join(ROOT, file)
    if not os.path.isfile(full):
        raise ValueError("no file %s" % file)
    with open(full, encoding="utf-8") as f:
        lines = f.read().rstrip("\n").split("\n")
    tag = re.compile(r"^\s*(//|#)\s*\[(/?)([\w-]+)\]\s*$")
    if name:
        inside, found, picked = False, False, []
        for line in lines:
            m = tag.match(line)
            if m and m.group(3) == name:
                if m.group(2) == "/":
                    inside = False
                else:
                    inside, found = True, True
                continue
            if inside and not m:
                picked.append(line)
        if not found:
            raise ValueError("no region [%s] in %s" % (name, file))
        lines = picked
    else:
        lines = [line for line in lines if not tag.match(line)]
    indent = min((len(line) - len(line.lstrip()) for line in lines if line.strip()), default=0)
    return [line[indent:].rstrip() for line in lines]


def check_sources(update=False):
    problems = []
    for path in doc_files():
        lines, found = blocks(path)
        changed = False
        for b in reversed(found):
            if b.lang not in CODE_LANGS:
                continue
            if not b.mark or b.mark[0] != "snippet":
                problems.append("%s: a %s block without a `<!-- snippet: file#region -->` marker" % (b.where(), b.lang))
                continue
            try:
                want = region(b.mark[1])
            except ValueError as e:
                problems.append("%s: %s" % (b.where(), e))
                continue
            if [line.rstrip() for line in b.lines] != want:
                if update:
                    lines[b.start + 1:b.end] = want
                    changed = True
                else:
                    problems.append("%s: the block differs from %s (python3 scripts/snippets.py update)"
                                    % (b.where(), b.mark[1]))
        if changed:
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
    return problems


def read_programs():
    """examples/snippets/programs.txt: `id  mode  command...` per line."""
    progs = []
    with open(PROGRAMS, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) < 3:
                raise SystemExit("programs.txt:%d: want `id mode command...`" % n)
            progs.append({"id": parts[0], "mode": parts[1], "cmd": parts[2:]})
    return progs


def normalise(text):
    return re.sub(r"/dev/pts/\d+", "/dev/pts/N", text).rstrip("\n").split("\n")


def line_matches(sample, actual):
    if "<any>" not in sample:
        return sample.rstrip() == actual.rstrip()
    pattern = ".*".join(re.escape(p) for p in sample.rstrip().split("<any>"))
    return re.fullmatch(pattern, actual.rstrip()) is not None


def matches(sample, actual):
    """Sample lines against output lines; a `...` line takes any run of lines."""
    memo = {}

    def go(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(sample):
            r = j == len(actual)
        elif sample[i].strip() == "...":
            r = any(go(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            r = j < len(actual) and line_matches(sample[i], actual[j]) and go(i + 1, j + 1)
        memo[(i, j)] = r
        return r

    return go(0, 0)


def output_blocks():
    for path in doc_files():
        _, found = blocks(path)
        for b in found:
            if b.mark and b.mark[0] == "output":
                yield b


def start_board(simboard, work):
    out = open(os.path.join(work, "board.out"), "w+")
    proc = subprocess.Popen([simboard], stdout=out, stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out.seek(0)
        path = out.readline().strip()
        if path:
            return proc, path
        if proc.poll() is not None:
            raise SystemExit("snippets: simboard ended before printing its path")
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("snippets: simboard printed no path")


def stop_board(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_one(prog, args):
    """Runs one program of programs.txt on a board of its own, in a folder of its own."""
    work = tempfile.mkdtemp(prefix="snippet-%s-" % prog["id"])
    board = None
    try:
        cmd = []
        for word in prog["cmd"]:
            if word == "{board}":
                if board is None:
                    board, path = start_board(args.simboard, work)
                word = path
            elif word == "{images}":
                word = args.images or work
            elif word.startswith("{bin}/"):
                word = os.path.join(args.bin, word[len("{bin}/"):])
            elif word.startswith("{src}/"):
                word = os.path.join(ROOT, word[len("{src}/"):])
            cmd.append(word)
        if cmd[0].endswith(".py"):
            cmd = ["/usr/bin/python3"] + cmd
        env = {"PATH": os.path.dirname(args.simboard) + ":/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8",
               "TZ": "UTC", "PYTHONPATH": args.pythonpath, "PYTHONDONTWRITEBYTECODE": "1",
               "MPLBACKEND": "Agg", "MPLCONFIGDIR": work, "SNIPPET_OUT": args.images or work}
        if args.libdir:
            env["LD_LIBRARY_PATH"] = args.libdir
        started = time.monotonic()
        try:
            res = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=args.timeout, stdin=subprocess.DEVNULL)
            rc, out, err = res.returncode, res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            rc, out, err = "time-out", (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
        except OSError as e:
            rc, out, err = "not started", "", str(e)
        return rc, out, err, time.monotonic() - started
    finally:
        if board is not None:
            stop_board(board)
        shutil.rmtree(work, ignore_errors=True)


def run(args):
    for name in ("simboard", "bin", "pythonpath", "libdir", "images", "keep"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    problems = check_sources()
    progs = read_programs()
    ids = {p["id"] for p in progs}
    for b in output_blocks():
        if b.mark[1] not in ids:
            problems.append("%s: no program %s in examples/snippets/programs.txt" % (b.where(), b.mark[1]))
    outputs = {}
    runnable = []
    for prog in progs:
        if args.only and not re.search(args.only, prog["id"]):
            continue
        if prog["mode"] == "compile-only":
            # C++: built with the others; Python: byte-compiled here.
            script = prog["cmd"][0]
            if script.endswith(".py"):
                script = os.path.join(ROOT, script[len("{src}/"):])
                try:
                    compile(open(script, encoding="utf-8").read(), script, "exec")
                except SyntaxError as e:
                    problems.append("%s: %s" % (prog["id"], e))
            print("snippets: %-22s compile-only (built, not run)" % prog["id"])
            continue
        runnable.append(prog)
    # The programs mostly wait for their boards: several run side by side,
    # each with a board of its own.
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda p: run_one(p, args), runnable))
    for prog, (rc, out, err, took) in zip(runnable, results):
        want_rc = int(prog["mode"][len("exit"):]) if prog["mode"].startswith("exit") else 0
        outputs[prog["id"]] = out + err
        status = "ok" if rc == want_rc else "FAILED (exit %s, expected %d)" % (rc, want_rc)
        print("snippets: %-22s %-6s %5.1f s  %s" % (prog["id"], prog["mode"], took, status))
        if rc != want_rc:
            problems.append("%s exited with %s:\n--- stdout\n%s--- stderr\n%s" % (prog["id"], rc, out, err))
        elif err.strip() and args.verbose:
            print(err.rstrip())
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(os.path.join(args.keep, prog["id"] + ".out"), "w", encoding="utf-8") as f:
                f.write(out + err)
    for b in output_blocks():
        pid = b.mark[1]
        if pid not in outputs:
            continue
        if not matches(normalise("\n".join(b.lines)), normalise(outputs[pid])):
            problems.append("%s: the sample output of %s is not what it printed:\n%s" % (b.where(), pid, outputs[pid]))
    return problems


def update(outdir):
    problems = check_sources(update=True)
    if outdir:
        for path in doc_files():
            lines, found = blocks(path)
            changed = False
            for b in reversed(list(found)):
                if not (b.mark and b.mark[0] == "output"):
                    continue
                f = os.path.join(outdir, b.mark[1] + ".out")
                if not os.path.exists(f):
                    continue
                with open(f, encoding="utf-8") as fh:
                    actual = fh.read()
                if matches(normalise("\n".join(b.lines)), normalise(actual)):
                    continue
                lines[b.start + 1:b.end] = actual.rstrip("\n").split("\n")
                changed = True
            if changed:
                with open(path, "w", encoding="utf-8") as fh:
                    fh.write("\n".join(lines))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("check-sources")
    r = sub.add_parser("run")
    r.add_argument("--simboard", required=True, help="the simboard program to serve each run's board")
    r.add_argument("--bin", required=True, help="folder of the built C++ snippet programs")
    r.add_argument("--pythonpath", required=True, help="folder of the pylibqel module")
    r.add_argument("--libdir", default="", help="LD_LIBRARY_PATH for the programs (empty: none)")
    r.add_argument("--images", default="", help="folder where plotting examples save their pictures")
    r.add_argument("--keep", default="", help="keep every program's output in this folder")
    r.add_argument("--timeout", type=float, default=120)
    r.add_argument("--jobs", type=int, default=4, help="programs run side by side")
    r.add_argument("--verbose", action="store_true")
    r.add_argument("--only", default="", help="run only the programs whose id matches this expression")
    u = sub.add_parser("update")
    u.add_argument("--outputs", default="")
    args = ap.parse_args()
    if args.what == "check-sources":
        problems = check_sources()
    elif args.what == "run":
        problems = run(args)
    else:
        problems = update(args.outputs)
    for p in problems:
        print("snippets: " + p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("snippets: passed")


if __name__ == "__main__":
    main()
