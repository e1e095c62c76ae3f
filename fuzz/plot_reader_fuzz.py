#!/usr/bin/python3
"""vexa-plot's reader and drawing over mutated runs: every input must be drawn or refused with a
Refusal (the one line the program prints); any other exception or warning, an input drawn for
longer than the timeout or past the memory limit is a finding, kept under the artifact prefix.

A bounded mutation loop over the seed corpus (libFuzzer has no way into Python here): flips,
cut and repeated lines, lines of other seeds, and numbers, texts and nesting that a hostile run
would carry. It takes libFuzzer's options that fuzz/run gives and prints its statistics line.

  plot_reader_fuzz.py [-max_total_time=S] [-timeout=S] [-rss_limit_mb=M] [-artifact_prefix=P]
                      [-seed=N] CORPUS_DIR"""

import io
import os
import random
import resource
import signal
import sys
import time
import traceback
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "plot", "vexa-plot.in")

# What a hostile or broken run puts where a figure or a text goes.
VALUES = [b"1e308", b"-1e308", b"1e200", b"1e400", b"-0.0", b"0", b"NaN", b"Infinity", b"-Infinity",
          b"null", b"true", b"\"\"", b"[]", b"{}", b"1" + b"0" * 400, b"-1", b"1e-320", b"5e-324",
          b"\"$\\\\frac{$\"", b"\"" + b"x" * 5000 + b"\"", b"[" * 1500, b"{\"a\":" * 50,
          b"[null,1e308]", b"\"\\ud800\"", b"1.5", b"65536", b"9007199254740993"]
MEMBERS = [b"receive_interval", b"send_interval", b"tail_interval", b"round_trips", b"probe",
           b"pair", b"capacity_basis", b"capacity_low", b"capacity_high", b"capacity_probe_bytes",
           b"capacity_bits_per_second", b"capacity_status", b"capacity_reason", b"start", b"end",
           b"bytes", b"bits_per_second", b"seconds", b"time", b"port", b"host", b"event"]


def load():
    source = open(SCRIPT, encoding="utf-8").read().replace("@PROJECT_VERSION@", "fuzz")
    module = types.ModuleType("vexa_plot")
    exec(compile(source, SCRIPT, "exec"), module.__dict__)
    return module


def options(argv):
    found = {"max_total_time": 60.0, "timeout": 10.0, "rss_limit_mb": 2048.0, "seed": None,
             "artifact_prefix": "./"}
    corpus = None
    for word in argv:
        if word.startswith("-") and "=" in word:
            key, value = word[1:].split("=", 1)
            if key in found:
                found[key] = value if key == "artifact_prefix" else float(value)
        elif not word.startswith("-"):
            corpus = word
    return found, corpus


def seeds(corpus):
    found = []
    for name in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, name), "rb") as f:
            found.append(f.read())
    return found or [b"{\"event\":\"pair\",\"send_interval\":1e-5,\"receive_interval\":1e-3}\n"]


def mutate(data, pool, rng):
    lines = data.split(b"\n")
    for _ in range(rng.randint(1, 4)):
        way = rng.randrange(7)
        at = rng.randrange(len(lines))
        if way == 0 and lines[at]:
            line = bytearray(lines[at])
            line[rng.randrange(len(line))] = rng.randrange(256)
            lines[at] = bytes(line)
        elif way == 1:
            # A number or a member's value replaced by one of the hostile values.
            line = lines[at]
            member = rng.choice(MEMBERS)
            key = b"\"" + member + b"\":"
            start = line.find(key)
            if start >= 0:
                begin = start + len(key)
                end = begin
                while end < len(line) and line[end:end + 1] not in (b",", b"}"):
                    end += 1
                lines[at] = line[:begin] + rng.choice(VALUES) + line[end:]
            else:
                lines[at] = line.rstrip(b"}") + b",\"" + member + b"\":" + rng.choice(VALUES) + b"}"
        elif way == 2:
            del lines[at]
            lines = lines or [b""]
        elif way == 3:
            lines.insert(at, lines[at])
        elif way == 4:
            other = rng.choice(pool).split(b"\n")
            lines.insert(at, rng.choice(other))
        elif way == 5:
            lines[at] = lines[at][:rng.randrange(len(lines[at]) + 1)]
        else:
            lines.insert(at, rng.choice(VALUES))
    return b"\n".join(lines)


class Late(Exception):
    pass


def late(signum, frame):
    raise Late()


def attempt(plot, pyplot, data, tally):
    """Reads and draws one input; returns None, or the finding's text."""
    try:
        read = plot.read_stream(io.BytesIO(data), "fuzz")
        draw = plot.draw_pairgap if plot.which_tool(read) == "pairgap" else plot.draw_ratefetch
        figure = draw(read, pyplot, None)
        figure.savefig(io.BytesIO(), format="png", dpi=20)
    except plot.Refusal as e:
        if "\n" in str(e):
            return "a refusal of more than one line: %r" % str(e)
        tally["refused"] += 1
        return None
    except Late:
        return "drawn for longer than the timeout"
    except Exception:
        return traceback.format_exc()
    finally:
        pyplot.close("all")
    tally["drawn"] += 1
    return None


def main(argv):
    found, corpus = options(argv)
    if corpus is None:
        sys.stderr.write("plot_reader_fuzz.py: no corpus directory\n")
        return 2
    limit = int(found["rss_limit_mb"]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    matplotlib.rcParams["text.parse_math"] = False
    plot = load()
    # A warning on standard error is a line the user did not ask for: a finding too.
    warnings.simplefilter("error")
    plot.quiet_fonts()
    pool = seeds(corpus)
    rng = random.Random(found["seed"] if found["seed"] is not None else time.time_ns())
    signal.signal(signal.SIGALRM, late)
    ends = time.monotonic() + found["max_total_time"]
    runs = 0
    tally = {"drawn": 0, "refused": 0}
    # Bounded in count as well as in time.
    while time.monotonic() < ends and runs < 10 ** 6:
        data = pool[runs] if runs < len(pool) else mutate(rng.choice(pool), pool, rng)
        signal.setitimer(signal.ITIMER_REAL, found["timeout"])
        try:
            finding = attempt(plot, pyplot, data, tally)
        except MemoryError:
            finding = "past the memory limit"
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        runs += 1
        if finding:
            path = "%scrash-%d" % (found["artifact_prefix"], runs)
            with open(path, "wb") as f:
                f.write(data)
            print("==%d==ERROR: plot_reader_fuzz: %s\ninput kept in %s" % (os.getpid(), finding, path))
            print("stat::number_of_executed_units: %d" % runs)
            return 1
    print("stat::number_of_executed_units: %d" % runs)
    print("drawn %d, refused %d" % (tally["drawn"], tally["refused"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
