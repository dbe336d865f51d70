"""usage: gated_test.py BIN_DIR LIBRARIES_DIR DAMAGED_DIR HOSTILE_DIR

Runs the gated executables tavik-ext-sse42 and tavik-ext-avx, and tavik-ext
beside them, on this machine's processor and on processors emulated by
qemu-user: each refusal is the four lines with exit status 1, each admission
runs into the warm-up, which is where the run is stopped. Under an emulated
processor that both gates refuse, the refusals show the texts of message
libraries placed next to the executable: built ones, damaged ones, hostile
ones (tests/gate/hostile_libraries.py) and things that are no file at all."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import hostile_libraries
import refusal_texts

import cpu0_lock
import warmup

WARMUP = "Kern fuer Turbo Mode ein paar s hochfahren\n"
SSE42_REFUSAL = refusal_texts.BUILTIN[refusal_texts.SSE42]
AVX_REFUSAL = refusal_texts.BUILTIN[refusal_texts.AVX]
# Both gates refuse it whatever processor runs the tests.
REFUSED_EVERYWHERE = "Conroe,+rdtscp"
# Generous: only a hung run takes this long.
HANG_GUARD_SECONDS = 120
# For a library in the place of which a run could block.
BLOCKING_GUARD_SECONDS = 10
# Runs of each executable with a FIFO whose writer races the reader.
FED_FIFO_RUNS = 8


def lines_text(lines):
    return "".join(line + "\n" for line in lines)


def without_qemu_warnings(stderr):
    return "".join(
        line
        for line in stderr.splitlines(keepends=True)
        if not line.startswith("qemu-x86_64: warning:")
    )


def run_gated(command, env=None, guard_seconds=HANG_GUARD_SECONDS):
    """The standard output and error of a run, and its exit status; a run that
    reaches the warm-up is stopped there and its status is None. Its standard
    input is a pipe that stays open and empty: a read from it blocks."""
    process = subprocess.Popen(
        command,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )
    try:
        with warmup.guarded(process, guard_seconds):
            output, _, stopped = warmup.read_to_the_warmup(process, WARMUP.encode())
            if stopped:
                process.communicate()
                return output.decode(), "", None
            stderr = process.stderr.read()
            return output.decode(), stderr.decode(), process.wait()
    finally:
        process.stdin.close()


def cpuinfo():
    """vendor, family and flags of the first processor in /proc/cpuinfo"""
    fields = {}
    with open("/proc/cpuinfo") as file:
        for line in file:
            if not line.strip():
                break
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return fields["vendor_id"], int(fields["cpu family"]), set(fields["flags"].split())


def expected_verdicts(vendor, family, flags):
    """Whether each gate admits, from the features as Linux reports them. Linux
    lists avx only where it has enabled the AVX state with XSAVE, and SSE3 as
    pni. The SSE4.2 gate also wants every extension of its target."""
    if vendor != "GenuineIntel" or family != 6:
        return False, False
    avx_usable = {"avx", "xsave"} <= flags
    sse42 = {"sse4_2", "popcnt"} <= flags or {"aes", "pclmulqdq"} <= flags or avx_usable
    sse42_target = {"pni", "ssse3", "sse4_1", "sse4_2", "popcnt"} <= flags
    return sse42 and sse42_target, avx_usable


class Gated(unittest.TestCase):
    def assert_refusal(self, command, lines, env=None, guard_seconds=HANG_GUARD_SECONDS):
        stdout, stderr, status = run_gated(command, env, guard_seconds)
        self.assertEqual(stdout, lines_text(lines))
        self.assertEqual(without_qemu_warnings(stderr), "")
        self.assertEqual(status, 1)

    def assert_admission(self, command):
        # An admitted run binds itself to CPU 0 for its warm-up.
        with cpu0_lock.holding():
            stdout, _, status = run_gated(command)
        self.assertEqual(stdout, WARMUP)
        self.assertIsNone(status)


class RealProcessor(Gated):
    def test_verdicts_follow_the_processors_features(self):
        sse42, avx = expected_verdicts(*cpuinfo())
        for name, admitted, refusal in (
            ("tavik-ext-sse42", sse42, SSE42_REFUSAL),
            ("tavik-ext-avx", avx, AVX_REFUSAL),
        ):
            with self.subTest(name=name, admitted=admitted):
                if admitted:
                    self.assert_admission([os.path.join(BIN, name)])
                else:
                    self.assert_refusal([os.path.join(BIN, name)], refusal)


class EmulatedProcessors(Gated):
    # Model: admitted by the SSE4.2 gate, by the AVX gate.
    MODELS = {
        "Conroe,+rdtscp": (False, False),
        "Nehalem,+rdtscp": (True, False),
        "SandyBridge": (True, True),
        # Without XSAVE the system has not enabled the AVX state.
        "SandyBridge,-xsave": (True, False),
        # Admitted by their level alone, through AES and PCLMULQDQ or through
        # usable AVX, they lack SSE4.2, which the SSE4.2 code uses.
        "Westmere,+rdtscp,-sse4.2": (False, False),
        "SandyBridge,-sse4.2,-aes": (False, True),
        "Haswell": (True, True),
        "EPYC": (False, False),
    }

    def test_both_gates_on_each_model(self):
        for model, verdicts in self.MODELS.items():
            for name, admitted, refusal in zip(
                ("tavik-ext-sse42", "tavik-ext-avx"), verdicts, (SSE42_REFUSAL, AVX_REFUSAL)
            ):
                with self.subTest(model=model, name=name):
                    command = ["qemu-x86_64", "-cpu", model, os.path.join(BIN, name)]
                    if admitted:
                        self.assert_admission(command)
                    else:
                        self.assert_refusal(command, refusal)

    def test_refusal_that_cannot_be_written_is_said_on_standard_error(self):
        # (standard output, the system's description of the error)
        outputs = (("/dev/full", "No space left on device"), ("closed", "Bad file descriptor"))
        for name in ("tavik-ext-sse42", "tavik-ext-avx"):
            for output, error in outputs:
                with self.subTest(name=name, output=output):
                    command = ["qemu-x86_64", "-cpu", REFUSED_EVERYWHERE, os.path.join(BIN, name)]
                    if output == "closed":
                        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
                    with open("/dev/full", "wb") as full:
                        run = subprocess.run(
                            command,
                            stdin=subprocess.DEVNULL,
                            stdout=full,
                            stderr=subprocess.PIPE,
                            timeout=HANG_GUARD_SECONDS,
                        )
                    self.assertEqual(
                        without_qemu_warnings(run.stderr.decode()),
                        "tavik: standard output cannot be written: %s\n" % error,
                    )
                    self.assertEqual(run.returncode, 1)

    def test_ungated_extended_plan_runs_where_both_gates_refuse(self):
        for model in ("Conroe,+rdtscp", "EPYC"):
            with self.subTest(model=model):
                self.assert_admission(
                    ["qemu-x86_64", "-cpu", model, os.path.join(BIN, "tavik-ext")]
                )


class MessageLibraries(Gated):
    """The executables copied into a folder of their own, with a library in
    the folder of a locale number."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tavik-gate-")
        for name in ("tavik-ext-sse42", "tavik-ext-avx"):
            shutil.copy(os.path.join(BIN, name), self.folder)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))
        }
        self.env["LC_ALL"] = "C"

    def tearDown(self):
        shutil.rmtree(self.folder)

    def place(self, library, locale_number="1033"):
        """The library copied into place: a folder stands for a folder, a FIFO
        for a FIFO, and a path in /dev for a link to it."""
        shutil.rmtree(os.path.join(self.folder, "1033"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.folder, "1031"), ignore_errors=True)
        folder = os.path.join(self.folder, locale_number)
        os.mkdir(folder)
        placed = os.path.join(folder, "tavik_msg.dll")
        if library == "fifo":
            os.mkfifo(placed)
        elif library.startswith("/dev/"):
            os.symlink(library, placed)
        elif os.path.isdir(library):
            os.mkdir(placed)
        else:
            shutil.copy(library, placed)

    def assert_refusals(self, sse42_lines, avx_lines, guard_seconds=HANG_GUARD_SECONDS):
        for name, lines in (("tavik-ext-sse42", sse42_lines), ("tavik-ext-avx", avx_lines)):
            with self.subTest(name=name):
                self.assert_refusal(
                    ["qemu-x86_64", "-cpu", REFUSED_EVERYWHERE, os.path.join(self.folder, name)],
                    lines,
                    self.env,
                    guard_seconds,
                )

    def test_texts_of_a_library(self):
        for library in ("german.dll", "german-utf16.dll"):
            with self.subTest(library=library):
                self.place(os.path.join(LIBRARIES, library))
                self.assert_refusals(
                    refusal_texts.GERMAN[refusal_texts.SSE42],
                    refusal_texts.GERMAN[refusal_texts.AVX],
                )

    def test_library_with_texts_it_must_not_use_as_they_are(self):
        self.place(os.path.join(LIBRARIES, "irregular.dll"))
        # Message 24 has a conversion too many: the built-in text formats the
        # library's message 47, whose 511 characters the result cuts again.
        # Message 49 is missing, message 50 ends at its %0.
        expected = refusal_texts.refusals_of_message_file(
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "irregular.mc")
        )
        self.assert_refusals(expected[refusal_texts.SSE42], expected[refusal_texts.AVX])

    def test_library_of_another_locale_is_not_looked_at(self):
        self.place(os.path.join(LIBRARIES, "german.dll"), "1031")
        self.assert_refusals(SSE42_REFUSAL, AVX_REFUSAL)

    def test_damaged_libraries_give_the_built_in_texts(self):
        damaged = sorted(os.listdir(DAMAGED))
        self.assertTrue(damaged)
        # The folder itself stands for a folder in the library's place.
        for library in [os.path.join(DAMAGED, name) for name in damaged] + [DAMAGED]:
            with self.subTest(library=os.path.basename(library)):
                self.place(library)
                self.assert_refusals(SSE42_REFUSAL, AVX_REFUSAL)

    def test_what_is_no_file_counts_as_no_library_at_once(self):
        # Each of these once blocked the run in open or read.
        for library in ("fifo", "/dev/stdin", "/dev/tty", "/dev/zero", "/dev/null"):
            with self.subTest(library=library):
                self.place(library)
                self.assert_refusals(SSE42_REFUSAL, AVX_REFUSAL, BLOCKING_GUARD_SECONDS)

    def test_fifo_fed_with_a_library_counts_as_no_library(self):
        # A writer hands the German library to every reader that opens the
        # FIFO: only that it is no regular file keeps the library out. A
        # reader gets all of it only where the writer wins the race to the
        # first read, so each executable runs several times.
        self.place("fifo")
        fifo = os.path.join(self.folder, "1033", "tavik_msg.dll")
        with open(os.path.join(LIBRARIES, "german.dll"), "rb") as file:
            library = file.read()
        stop = threading.Event()

        def feed():
            # Opened without blocking, the FIFO takes a writer as soon as a
            # reader has opened it: the writer is there before the reader
            # reads.
            while not stop.is_set():
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    continue
                try:
                    os.write(writer, library)
                except OSError:
                    pass
                os.close(writer)

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            for _ in range(FED_FIFO_RUNS):
                self.assert_refusals(SSE42_REFUSAL, AVX_REFUSAL, BLOCKING_GUARD_SECONDS)
        finally:
            stop.set()
            writer.join()

    def test_hostile_libraries_give_their_texts(self):
        for name, (_, _, texts) in hostile_libraries.CASES.items():
            with self.subTest(library=name):
                self.place(os.path.join(HOSTILE, name + ".dll"))
                expected = refusal_texts.refusals(texts if texts is not None else {})
                self.assert_refusals(expected[refusal_texts.SSE42], expected[refusal_texts.AVX])


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    BIN, LIBRARIES, DAMAGED, HOSTILE = sys.argv[1:]
    unittest.main(argv=sys.argv[:1])
