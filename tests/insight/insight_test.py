"""Coverage (--coverage) and cycle profile (--profile) of f401emu on probe images whose counts
and cycle costs follow from their source, read back through lcov, genhtml and
callgrind_annotate."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

F401EMU = os.environ.get("F401EMU", "f401emu")
IMAGES = os.environ.get("INSIGHT_IMAGES", "")
FIRMWARE = os.environ.get("F401_FIRMWARE_ELF", "")
HERE = os.path.dirname(os.path.abspath(__file__))
BRANCHES_SRC = os.path.join(HERE, "images", "branches.c")
CYCLES_SRC = os.path.join(HERE, "images", "cycles.S")
LCOV_RC = ["--rc", "lcov_branch_coverage=1"]


def image(name):
    return os.path.join(IMAGES, name)


def markers(path):
    """Line numbers of the /* @name */ markers of a source file."""
    out = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            for m in re.finditer(r"/\* @(\w+) \*/", line):
                out[m.group(1)] = n
    return out


def run_board(img, *args, stop="1ms", check=True, env=None):
    cmd = [F401EMU, "-q", "--speed", "max", "--stop-after", stop, *args, img]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    if check and r.returncode != 0:
        raise AssertionError(f"{cmd} exited {r.returncode}: {r.stderr}")
    return r


def parse_tracefile(path):
    """{source: {"DA": {line: n}, "BRDA": {(line, block, branch): n or None}, "FNDA": {name: n},
    "LF": n, "LH": n, "BRF": n, "BRH": n}}"""
    files = {}
    cur = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            key, _, value = line.partition(":")
            if key == "SF":
                cur = files.setdefault(value, {"DA": {}, "BRDA": {}, "FNDA": {}})
            elif key == "DA":
                ln, count = value.split(",")[:2]
                cur["DA"][int(ln)] = int(count)
            elif key == "BRDA":
                ln, block, branch, taken = value.split(",")
                cur["BRDA"][(int(ln), int(block), int(branch))] = None if taken == "-" else int(taken)
            elif key == "FNDA":
                count, name = value.split(",", 1)
                cur["FNDA"][name] = int(count)
            elif key in ("LF", "LH", "BRF", "BRH"):
                cur[key] = int(value)
    return files


def needs(tool):
    return unittest.skipUnless(shutil.which(tool), f"{tool} is not installed (scripts/deps host)")


class CoverageProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="insight-cov-")
        cls.info = os.path.join(cls.tmp, "run.info")
        run_board(image("branches.elf"), "--coverage", cls.info)
        cls.files = parse_tracefile(cls.info)
        cls.m = markers(BRANCHES_SRC)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def probe(self, files=None):
        files = files or self.files
        return files[os.path.realpath(BRANCHES_SRC)]

    def test_line_counts(self):
        da = self.probe()["DA"]
        # clamp() is inlined three times: each copy runs its test once, the high branch once.
        cases = {"clamp_test": 3, "clamp_high": 1, "loop": 6, "odd_test": 5, "odd_count": 2,
                 "never": 0, "unlikely": 1}
        for name, count in cases.items():
            with self.subTest(line=name):
                self.assertEqual(da[self.m[name]], count)

    def test_branch_counts(self):
        br = self.probe()["BRDA"]
        # (taken, not taken) of the one conditional branch each line compiles to at -O0:
        # `v > 100` branches past the return for 50 and 20, the loop goes round 5 times and
        # leaves once, the odd test skips for 0, 2 and 4, the unlikely test always skips.
        cases = {"clamp_test": (2, 1), "loop": (5, 1), "odd_test": (3, 2), "unlikely": (1, 0)}
        for name, (taken, not_taken) in cases.items():
            with self.subTest(line=name):
                ln = self.m[name]
                self.assertEqual(br[(ln, 0, 0)], taken)
                self.assertEqual(br[(ln, 0, 1)], not_taken)
                self.assertNotIn((ln, 1, 0), br, "the inlined copies are one branch of the source")

    def test_totals_and_functions(self):
        p = self.probe()
        self.assertEqual(p["LH"], sum(1 for n in p["DA"].values() if n > 0))
        self.assertEqual(p["LF"], len(p["DA"]))
        self.assertEqual(p["BRF"], len(p["BRDA"]))
        self.assertEqual(p["BRH"], sum(1 for n in p["BRDA"].values() if n))
        self.assertEqual(p["FNDA"]["never_called"], 0)
        self.assertEqual(p["FNDA"]["count_odd"], 1)

    @needs("lcov")
    def test_lcov_merges_runs(self):
        second = os.path.join(self.tmp, "second.info")
        merged = os.path.join(self.tmp, "merged.info")
        run_board(image("branches.elf"), "--coverage", second, stop="2ms")
        subprocess.run(["lcov", "-q", *LCOV_RC, "-a", self.info, "-a", second, "-o", merged], check=True,
                       capture_output=True)
        one, both = self.probe(), self.probe(parse_tracefile(merged))
        for name in ("clamp_test", "loop", "odd_count", "never"):
            with self.subTest(line=name):
                self.assertEqual(both["DA"][self.m[name]], 2 * one["DA"][self.m[name]])
        ln = self.m["odd_test"]
        self.assertEqual((both["BRDA"][(ln, 0, 0)], both["BRDA"][(ln, 0, 1)]), (6, 4))

    @needs("genhtml")
    def test_genhtml_renders_the_figures(self):
        out = os.path.join(self.tmp, "html")
        r = subprocess.run(["genhtml", "--branch-coverage", "-o", out, self.info], capture_output=True,
                           text=True, check=True)
        p = self.probe()
        self.assertIn(f"({p['LH']} of {p['LF']} lines)", r.stdout)
        self.assertIn(f"({p['BRH']} of {p['BRF']} branches)", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(out, "index.html")))
        pages = [f for _, _, fs in os.walk(out) for f in fs if f.startswith("branches.c.gcov")]
        self.assertTrue(pages, "no source page for the probe")

    def test_coverage_and_profile_in_one_run(self):
        info = os.path.join(self.tmp, "both.info")
        prof = os.path.join(self.tmp, "both.out")
        run_board(image("branches.elf"), "--coverage", info, "--profile", prof)
        self.assertEqual(self.probe(parse_tracefile(info))["BRDA"], self.probe()["BRDA"])
        with open(prof) as f:
            self.assertIn("summary: 16000 ", f.read())

    def test_bad_files(self):
        cases = [
            ("no debug information", [image("branches-stripped.elf")], ["--coverage", os.path.join(self.tmp, "s.info")],
             "debug information"),
            ("folder missing", [image("branches.elf")], ["--coverage", os.path.join(self.tmp, "no", "x.info")],
             "does not exist"),
            ("profile is a folder", [image("branches.elf")], ["--profile", self.tmp], "it is a folder"),
        ]
        for what, img, args, message in cases:
            with self.subTest(what):
                r = run_board(img[0], *args, check=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)


class FirmwareSources(unittest.TestCase):
    """The firmware's tracefile names its own sources by default, so genhtml renders it as the
    documentation says; --coverage-all adds the C library's, named by the paths of the machine
    it was built on."""

    def setUp(self):
        fw = os.environ.get("F401_FIRMWARE_ELF", "")
        self.image = fw.replace("/firmware/firmware.elf", "/firmware-debug/firmware.elf")
        if not os.path.exists(self.image):
            self.skipTest("the -O0 firmware image is not built")
        self.tmp = tempfile.mkdtemp(prefix="insight-fw-")
        self.addCleanup(shutil.rmtree, self.tmp)

    def sources(self, *args):
        info = os.path.join(self.tmp, "run.info")
        run_board(self.image, "--coverage", info, *args, stop="100ms", env=dict(os.environ))
        return info, list(parse_tracefile(info))

    @needs("genhtml")
    def test_the_firmware_tracefile_renders_as_documented(self):
        info, files = self.sources()
        self.assertTrue(any(f.endswith("main.cpp") for f in files), files)
        self.assertEqual([f for f in files if not os.path.exists(f)], [])
        r = subprocess.run(["genhtml", "--branch-coverage", "-o", os.path.join(self.tmp, "html"), info],
                           capture_output=True, text=True, cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_coverage_all_adds_the_c_librarys_sources(self):
        _, own = self.sources()
        _, every = self.sources("--coverage-all")
        self.assertTrue(set(own) < set(every), (own, every))
        self.assertTrue(any("newlib" in f for f in every), every)


class SuiteCollection(unittest.TestCase):
    """$F401_COVERAGE_DIR: every run writes a tracefile there, and never fails for it."""

    def test_runs_write_into_the_folder(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, F401_COVERAGE_DIR=d)
            # (image, tracefiles expected, exit status): an image without debug information
            # has no lines to count and still runs.
            for img, files in ((image("branches.elf"), 1), (image("branches-stripped.elf"), 0)):
                with self.subTest(image=os.path.basename(img)):
                    for f in os.listdir(d):
                        os.remove(os.path.join(d, f))
                    r = run_board(img, env=env, check=False)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    written = os.listdir(d)
                    self.assertEqual(len(written), files, written)
                    if files:
                        da = parse_tracefile(os.path.join(d, written[0]))[os.path.realpath(BRANCHES_SRC)]["DA"]
                        self.assertEqual(da[markers(BRANCHES_SRC)["loop"]], 6)
        env = dict(os.environ, F401_COVERAGE_DIR=os.path.join(tempfile.gettempdir(), "no-such-folder-f401"))
        r = run_board(image("branches.elf"), env=env, check=False)
        self.assertEqual(r.returncode, 0, "a tracefile for the suite that cannot be written is only a warning")
        self.assertIn("cannot write the coverage tracefile", r.stderr)


# The profile probe's costs, from the core's cycle model: work() is three data-processing
# instructions (1 each) and BX LR (1, plus 2 for the refill); each SysTick interrupt costs the
# entry (12), ADDS (1), BX LR (1) and the return (10).
WORK_CYCLES, WORK_INSTR = 6, 4
TICK_CYCLES, TICK_INSTR = 24, 2
TICK_PERIOD = 4000


def annotate(path, inclusive):
    r = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--auto=no",
                        "--threshold=100", path], capture_output=True, text=True, check=True)
    costs = {}
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+([\d,]+) \([^)]*\)\s+(\S.*)$", line)
        if m:
            name = m.group(3).split(":")[-1] if "PROGRAM TOTALS" not in m.group(3) else "TOTAL"
            costs[name] = (int(m.group(1).replace(",", "")), int(m.group(2).replace(",", "")))
    return costs


@needs("callgrind_annotate")
class ProfileProbe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="insight-prof-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_costs_exact(self):
        # (run, SysTick interrupts within it: one every 4000 cycles from a few cycles after reset)
        for stop, cycles, ticks in (("1ms", 16000, 3), ("2.5ms", 40000, 9)):
            with self.subTest(stop=stop):
                path = os.path.join(self.tmp, f"p{stop}.out")
                run_board(image("cycles.elf"), "--profile", path, stop=stop)
                ex = annotate(path, inclusive=False)
                self.assertEqual(ex["TOTAL"][0], cycles, "the cycles add up to the simulated time")
                self.assertEqual(ex["work"], (10 * WORK_CYCLES, 10 * WORK_INSTR))
                self.assertEqual(ex["SysTick_Handler"], (ticks * TICK_CYCLES, ticks * TICK_INSTR))
                self.assertEqual(ex["Reset_Handler"][0], cycles - 10 * WORK_CYCLES - ticks * TICK_CYCLES)
                inc = annotate(path, inclusive=True)
                self.assertEqual(inc["Reset_Handler"][0], cycles)
                self.assertEqual(inc["work"][0], 10 * WORK_CYCLES)
                with open(path) as f:
                    text = f.read()
                self.assertRegex(text, rf"cfn=work\ncalls=10 \d+\n\d+ {10 * WORK_CYCLES} {10 * WORK_INSTR}\n")
                self.assertRegex(text, rf"cfn=SysTick_Handler\ncalls={ticks} \d+\n\d+ {ticks * TICK_CYCLES} "
                                       rf"{ticks * TICK_INSTR}\n")

    def test_interrupts_everywhere(self):
        # SysTick every 41 cycles: interrupts land inside work(), at the loop head the loop's
        # branch went to, and in the idle loop. The counts and each function's own costs stay
        # exact, and each interrupt is a call from where it came.
        info = os.path.join(self.tmp, "busy.info")
        path = os.path.join(self.tmp, "busy.out")
        report = os.path.join(self.tmp, "busy.json")
        run_board(image("cycles-busy.elf"), "--coverage", info, "--profile", path, "--report", report)
        # The run ends at the first instruction boundary at or after 1 ms: a handler's return
        # may take it a few cycles past.
        with open(report) as f:
            simulated = json.load(f)["simulated_cycles"]
        self.assertGreaterEqual(simulated, 16000)
        probe = parse_tracefile(info)[os.path.realpath(CYCLES_SRC)]
        m = markers(CYCLES_SRC)
        self.assertEqual(probe["DA"][m["call"]], 10)
        self.assertEqual((probe["BRDA"][(m["loop"], 0, 0)], probe["BRDA"][(m["loop"], 0, 1)]), (9, 1))
        with open(path) as f:
            text = f.read()
        # (caller, line it came before) -> interrupts
        edges = {}
        current = None
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("fn="):
                current = line[3:]
            if line == "cfn=SysTick_Handler":
                count = int(lines[i + 1].split()[0].split("=")[1])
                site = int(lines[i + 2].split()[0])
                edges[(current, site)] = edges.get((current, site), 0) + count
        self.assertIn(("Reset_Handler", m["call"]), edges, "an interrupt between the branch and its target")
        self.assertTrue(any(fn == "work" for fn, _ in edges), f"no interrupt inside work(): {edges}")
        ticks = sum(edges.values())
        self.assertGreaterEqual(ticks, 16000 // 41 - 3)
        ex = annotate(path, inclusive=False)
        self.assertEqual(ex["TOTAL"][0], simulated, "the cycles add up to the simulated time")
        self.assertEqual(ex["work"], (10 * WORK_CYCLES, 10 * WORK_INSTR))
        self.assertEqual(ex["SysTick_Handler"], (ticks * TICK_CYCLES, ticks * TICK_INSTR))
        inc = annotate(path, inclusive=True)
        self.assertEqual(inc["Reset_Handler"][0], simulated)
        inside_work = sum(n for (fn, _), n in edges.items() if fn == "work")
        self.assertEqual(inc["work"][0], 10 * WORK_CYCLES + inside_work * TICK_CYCLES)

    @unittest.skipUnless(FIRMWARE and os.path.exists(FIRMWARE), "the firmware image is not built")
    def test_firmware_profile_adds_up(self):
        script = os.path.join(self.tmp, "s.txt")
        with open(script, "w") as f:
            f.write("0.1 fvz=500\\r\n0.2 start\\r\n")
        path = os.path.join(self.tmp, "fw.out")
        r = run_board(FIRMWARE, "--script", script, "--profile", path, stop="1s")
        ex = annotate(path, inclusive=False)
        self.assertEqual(ex["TOTAL"][0], 16_000_000)
        self.assertGreater(ex["USART2_IRQHandler"][0], 0)
        inc = annotate(path, inclusive=True)
        self.assertEqual(inc["Reset_Handler"][0], 16_000_000)
        self.assertGreater(len(r.stdout), 0)


if __name__ == "__main__":
    unittest.main()
