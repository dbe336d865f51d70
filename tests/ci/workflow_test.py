"""usage: workflow_test.py

The fleet's CI workflow (.github/workflows/fleet.yml), which no CI service
runs from here: it is YAML of the service's shape; its matrix spans runner
types, each measuring with scripts/run and keeping results.json and
results.gbench.json as an artifact; the last job gathers them and merges
them into merged.md; and every command it runs exists, in the tree or on
this machine, with options that the tree's scripts take (as their own
option parsers read them, nothing run)."""

import fnmatch
import os
import re
import shlex
import shutil
import subprocess
import unittest

import yaml

from reporting import errors, options

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "fleet.yml")
EXPRESSION = re.compile(r"\$\{\{\s*([^}]*?)\s*\}\}")
SEPARATORS = {"&&", "||", ";", "|"}
ACTION = re.compile(r"[\w.-]+/[\w.-]+@v\d+")


def commands(script, values):
    """The simple commands of a step's script, each a list of words, with
    the workflow's expressions replaced by values (name -> text)."""
    text = EXPRESSION.sub(lambda m: values[m[1]], script).replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        words = shlex.split(line, comments=True)
        current = []
        for word in words + [";"]:
            if word in SEPARATORS:
                if current:
                    found.append(current)
                current = []
            else:
                current.append(word)
    return found


def redirections_removed(words):
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in (">", ">>", "<", "2>"):
            skip = True
        else:
            kept.append(word)
    return kept


class Workflow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(WORKFLOW) as source:
            cls.text = source.read()
        cls.workflow = yaml.safe_load(cls.text)
        cls.jobs = cls.workflow["jobs"]
        cls.runners = cls.jobs["measure"]["strategy"]["matrix"]["runner"]

    def steps(self, job, runner=None):
        """(step, its simple commands) of a job, for one runner of the matrix."""
        values = {"matrix.runner": runner or self.runners[0]}
        return [(step, commands(step.get("run", ""), values)) for step in self.jobs[job]["steps"]]

    def test_has_the_shape_a_ci_service_reads(self):
        # YAML reads "on" as true.
        triggers = self.workflow.get("on", self.workflow.get(True))
        self.assertTrue(triggers, "no trigger")
        self.assertEqual(set(self.jobs), {"measure", "merge"})
        for name, job in self.jobs.items():
            with self.subTest(job=name):
                self.assertIn("runs-on", job)
                self.assertTrue(job["steps"])
                for step in job["steps"]:
                    self.assertEqual(len({"run", "uses"} & set(step)), 1, step)
                    if "uses" in step:
                        self.assertRegex(step["uses"], ACTION)
        self.assertNotIn("\t", self.text)

    def test_the_matrix_spans_runner_types_each_measuring(self):
        measure = self.jobs["measure"]
        self.assertGreaterEqual(len(self.runners), 2)
        self.assertEqual(len(set(self.runners)), len(self.runners))
        self.assertEqual(measure["runs-on"], "${{ matrix.runner }}")
        programs = [words[0] for _, found in self.steps("measure") for words in found]
        self.assertIn("scripts/run", programs)

    def test_each_runner_keeps_both_results_files_and_the_last_job_merges_them(self):
        merge = self.jobs["merge"]
        self.assertEqual(merge["needs"], "measure")
        download = next(
            s for s in merge["steps"] if s.get("uses", "").startswith("actions/download-artifact")
        )
        folder = download["with"]["path"]
        merging = [
            w
            for _, found in self.steps("merge")
            for w in found
            if w[:2] == ["scripts/report", "--merge"]
        ]
        self.assertEqual(len(merging), 1)
        pattern = [w for w in merging[0] if "*" in w]
        self.assertEqual(len(pattern), 1, merging[0])
        kept = {}
        for runner in self.runners:
            steps = self.steps("measure", runner)
            copies = {w[2]: w[1] for _, found in steps for w in found if w[0] == "cp"}
            uploads = [
                s for s, _ in steps if s.get("uses", "").startswith("actions/upload-artifact")
            ]
            self.assertEqual(len(uploads), 1)
            uploaded = uploads[0]["with"]["path"].strip().rstrip("/")
            self.assertTrue(
                download["with"]["pattern"]
                and fnmatch.fnmatch(
                    uploads[0]["with"]["name"].replace("${{ matrix.runner }}", runner),
                    download["with"]["pattern"],
                )
            )
            for source in ("report/results.json", "report/results.gbench.json"):
                with self.subTest(runner=runner, source=source):
                    targets = [t for t, s in copies.items() if s == source]
                    self.assertEqual(len(targets), 1)
                    self.assertEqual(os.path.dirname(targets[0]), uploaded)
                    kept[(runner, source)] = os.path.join(folder, os.path.basename(targets[0]))
        # The merge reads each runner's results.json and nothing else.
        merged = sorted(p for p in kept.values() if fnmatch.fnmatch(p, pattern[0]))
        self.assertEqual(merged, sorted(kept[(r, "report/results.json")] for r in self.runners))
        self.assertEqual(len(set(kept.values())), len(kept), "two runners' files share a name")
        published = " ".join(" ".join(w) for _, found in self.steps("merge") for w in found)
        self.assertIn("merged/merged.md", published)
        self.assertIn("$GITHUB_STEP_SUMMARY", published)

    def test_every_command_exists_with_the_options_it_passes(self):
        for job in self.jobs:
            for runner in self.runners if job == "measure" else [None]:
                for step, found in self.steps(job, runner):
                    for words in found:
                        with self.subTest(job=job, runner=runner, command=" ".join(words)):
                            self.check_command(redirections_removed(words), job)

    def check_command(self, words, job):
        program, arguments = words[0], words[1:]
        if not program.startswith("scripts/"):
            self.assertTrue(shutil.which(program), f"{program} is not a program here")
            return
        path = os.path.join(ROOT, program)
        self.assertTrue(os.access(path, os.X_OK), f"{program} is not in the tree")
        if program == "scripts/deps":
            done = subprocess.run(
                [path, "--list", *arguments], capture_output=True, text=True, timeout=30
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            return
        self.assertIn(program, ("scripts/run", "scripts/report"))
        # The shell's expansion of the merge's pattern: two machines' files.
        argv = []
        for word in arguments:
            argv += [word.replace("*", r) for r in self.runners] if "*" in word else [word]
        try:
            options.parse_command((["run"] if program == "scripts/run" else []) + argv)
        except errors.ReportError as refusal:
            self.fail(f"{program} refuses {' '.join(argv)}: {refusal} ({refusal.status})")


if __name__ == "__main__":
    unittest.main()
