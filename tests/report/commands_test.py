"""usage: commands_test.py

scripts/report's commands on a fake build: a build folder without builds,
options that are refused before anything runs, an interruption that keeps
what was measured, and a console that is closed early, each ending with one
line and its status; text from outside shown on the console, never acted
on by the terminal; and today's spellings, which do what the commands they
name do."""

import os
import re
import signal
import subprocess
import time
import unittest

from fake_builds import (
    REPORT,
    ROOT,
    TAVIK_CLOCKS,
    FakeBuildCase,
    plan_output,
    printing,
    private_cpu0_lock,
    read,
    report_command,
    run_report,
    script,
    write_program,
)
from reporting.reading import parse

CPU0_LOCK = private_cpu0_lock()


class Commands(FakeBuildCase):
    def test_an_empty_build_folder_is_a_failure(self):
        empty = os.path.join(self.folder.name, "empty")
        os.mkdir(empty)
        done, _ = run_report(empty, os.path.join(self.folder.name, "report"))
        self.assertEqual(done.returncode, 1, done.stderr)
        failed = [line for line in done.stdout.splitlines() if line.startswith("failed: ")]
        self.assertEqual(len(failed), 6, done.stdout)
        self.assertTrue(
            all("is missing: the gcc build is not there" in line for line in failed), failed
        )
        self.assertEqual(
            done.stderr.strip(), "scripts/report: 6 failures: see above and the report's Failures"
        )
        done = subprocess.run(
            [
                "/usr/bin/python3",
                REPORT,
                "--builds",
                empty,
                "--out",
                os.path.join(self.folder.name, "report"),
            ],
            capture_output=True,
            text=True,
        )
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"nothing is built in {empty}", done.stderr)

    def test_bad_options_fail_at_once(self):
        for options, reason in [
            (["--repeat", "0"], "--repeat: a number of at least 1, not '0'"),
            (["--timeout", "x"], "--timeout: a number of at least 1 and at most 86400, not 'x'"),
            (["--deliverables", "tavik,nothing"], "the deliverables are tavik,"),
            (["--toolchains", "icc"], "the toolchains are gcc,clang,mingw"),
            (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        ]:
            with self.subTest(options[0]):
                done = subprocess.run(
                    [
                        "/usr/bin/python3",
                        REPORT,
                        "--builds",
                        self.builds,
                        "--out",
                        os.path.join(self.folder.name, "report"),
                        *options,
                    ],
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(self.ran))
                self.assertFalse(os.path.exists(os.path.join(self.folder.name, "report")))

    def test_an_interrupted_run_keeps_what_it_measured(self):
        pid_file = os.path.join(self.folder.name, "hanging.pid")
        hanging = script(f"echo $$ > {pid_file}; exec sleep 600")
        tools = os.path.join(self.folder.name, "tools")
        os.mkdir(tools)
        write_program(os.path.join(tools, "objdump"), hanging)
        # where, the program made to hang, the line it hangs after, the report's note
        cases = [
            (
                "in a run",
                os.path.join(self.builds, "gcc", "bin", "tavik-dyn"),
                "gcc tavik-dyn",
                "interrupted after 1 of 6 runs",
            ),
            (
                "while the loops are read",
                os.path.join(tools, "objdump"),
                "reading the kernels' loops",
                "interrupted while the loops were read",
            ),
        ]
        for where, program, line, note in cases:
            with self.subTest(where):
                good = program.startswith(self.builds) and read(program)
                if good:
                    write_program(program, hanging)
                out = os.path.join(self.folder.name, "report")
                process = subprocess.Popen(
                    report_command(self.builds, out),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]),
                )
                self.wait_for(process, line)
                for _ in range(200):
                    if os.path.exists(pid_file):
                        break
                    time.sleep(0.05)
                process.send_signal(signal.SIGTERM)
                _, errors = process.communicate(timeout=60)
                if good:
                    write_program(program, good)
                self.assertEqual(process.returncode, 1, errors)
                self.assertRegex(
                    errors.strip(),
                    r"^scripts/report: stopped: .*the report of what was measured lies in",
                )
                report = read(os.path.join(out, "report.md"))
                self.assertIn(note, report)
                # Marked: the fake deliverable binds itself to no CPU.
                self.assertRegex(report, r"\| +0\.71 ‡ \|")
                # The hanging program was stopped with the report.
                with open(pid_file) as pid:
                    self.assertFalse(os.path.exists(f"/proc/{pid.read().strip()}"))
                os.remove(pid_file)

    def test_a_closed_pipe_ends_with_one_line(self):
        out = os.path.join(self.folder.name, "report")
        shell = (
            f"/usr/bin/python3 {REPORT} --toolchains gcc --builds {self.builds} --out {out}"
            f" 2>{out}.err"
            " | head -1; echo ${PIPESTATUS[0]}"
        )
        done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.stdout.splitlines()[-1], "1")
        errors = read(out + ".err")
        self.assertNotIn("Traceback", errors)
        self.assertEqual(len(errors.splitlines()), 1, errors)
        self.assertIn("its standard output was closed", errors)


# What a program may print to take over a terminal: a window title, clearing
# the screen, a C1 control sequence introducer, reversed text, DEL, a backspace.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\x9b31m\u202eevil\x7f\x08"
SHOWN = r"\x1b]0;owned\x07\x1b[2J\x9b31m\u202eevil\x7f\x08"
# What reaches a terminal raw only by a fault: controls but newline and tab.
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


class HostileText(FakeBuildCase):
    def test_outside_text_reaches_the_console_shown_not_acted_on(self):
        hostile_json = os.path.join(self.folder.name, f"base{HOSTILE}.json")
        with open(hostile_json, "w") as target:
            target.write(HOSTILE)
        # name, the deliverable changed and what it prints, options, status, the
        # stream the text is shown on, what it says there
        cases = [
            (
                "a deliverable's output",
                ("tavik-dyn", f"{parse.WARMUP_MESSAGE}\n{parse.START_MESSAGE}\n{HOSTILE}\n", 0),
                [],
                1,
                "stdout",
                f"failed: gcc tavik-dyn: line 3 is not a result line: '{SHOWN}'",
            ),
            (
                "a processor gate's refusal",
                ("tavik-ext-avx", f"\n{HOSTILE}\nPlease verify AVX.\n\n", 1),
                [],
                0,
                "stdout",
                f"refused by the processor gate: {SHOWN} Please verify AVX.",
            ),
            (
                "a results file's name",
                None,
                ["--compare", hostile_json],
                1,
                "stderr",
                f"scripts/report: {self.folder.name}/base{SHOWN}.json is not JSON",
            ),
            (
                "an option's value",
                None,
                ["--deliverables", f"tavik,{HOSTILE}"],
                2,
                "stderr",
                f"not 'tavik,{SHOWN}'",
            ),
        ]
        for name, changed, options, status, stream, shown in cases:
            with self.subTest(name):
                if changed:
                    deliverable, output, exit_status = changed
                    program = os.path.join(self.builds, "gcc", "bin", deliverable)
                    good = read(program)
                    write_program(program, printing(output, exit_status))
                done, _ = run_report(
                    self.builds, os.path.join(self.folder.name, f"report-{name}"), *options
                )
                if changed:
                    write_program(program, good)
                self.assertEqual(done.returncode, status, done.stderr)
                for text in (done.stdout, done.stderr):
                    self.assertIsNone(RAW_CONTROL.search(text), ascii(text[-2000:]))
                self.assertIn(shown, getattr(done, stream))


class Spellings(FakeBuildCase):
    """scripts/report without a command, and scripts/run, with today's
    options: the same status and output as the commands they name."""

    def test_today_s_spellings_do_what_the_commands_do(self):
        # Two runs of tavik, the second slower: a comparison tells which is which.
        saved = []
        for clocks in (TAVIK_CLOCKS, ["0.91", "0.92", "0.93", "0.94"]):
            write_program(
                os.path.join(self.builds, "gcc", "bin", "tavik"),
                printing(plan_output("tavik", clocks)),
            )
            out = os.path.join(self.folder.name, f"report-{len(saved)}")
            done, _ = run_report(self.builds, out, "--deliverables", "tavik")
            self.assertEqual(done.returncode, 0, done.stderr)
            saved.append(os.path.join(out, "results.json"))
        base, new = saved
        merged = os.path.join(self.folder.name, "merged")
        measuring = ["--toolchains", "gcc", "--builds", self.builds, "--out", out]
        measuring += ["--deliverables", "tavik"]
        # name, today's spelling, the command's, how many lines are compared (from
        # the end), a file written that is compared too
        cases = [
            (
                "--compare",
                ["report", "--compare", base, new, "--fail-above", "50"],
                ["report", "compare", base, new, "--fail-above", "50"],
                None,
                None,
            ),
            (
                "scripts/run --compare",
                ["run", "--compare", base, new],
                ["report", "compare", base, new],
                None,
                None,
            ),
            (
                "--merge",
                ["report", "--merge", base, new, "--out", merged],
                ["report", "merge", base, new, "--out", merged],
                None,
                os.path.join(merged, "merged.md"),
            ),
            # The machine's state, which the report's notes tell, changes from run to run.
            ("no command", ["report", *measuring], ["report", "report", *measuring], 2, None),
        ]
        for name, today, command, compared, written in cases:
            with self.subTest(name):
                found = []
                for program, *options in (today, command):
                    ran = subprocess.run(
                        [os.path.join(ROOT, "scripts", program), *options],
                        capture_output=True,
                        text=True,
                        stdin=subprocess.DEVNULL,
                        timeout=60,
                    )
                    lines = ran.stdout.splitlines()
                    found.append((ran.returncode, ran.stderr, lines[-(compared or len(lines)) :]))
                    if written:
                        found[-1] += (read(written),)
                self.assertEqual(found[0], found[1])
                self.assertEqual(found[0][:2], (0, ""))
                self.assertTrue(found[0][2], "nothing printed")


if __name__ == "__main__":
    unittest.main()
