#!/usr/bin/env python3
"""Regenerates docs/robustness.md: every fuzz target run for a given time,
and every fault test (ctest label "fault") with what it sent and what held.

    scripts/robustness.py                 # as root; about 20 minutes
    scripts/robustness.py --seconds 300 --corpus /var/tmp/orbelune-fuzz

1. Builds the fuzz variant (scripts/build.sh fuzz) and runs each target with
   scripts/fuzz.sh for --seconds (default 60): executions
   (stat::number_of_executed_units), seed files, corpus files after the run,
   coverage. A crashing target is reported as such and fails the run.
2. Builds the normal variant and runs `ctest -L fault` with gtest's XML
   output; each fault test records gtest properties "sent" and "held".
   Fault tests build network namespaces: they need root.
3. Writes the report with the date and the machine.
"""
import argparse
import datetime
import glob
import os
import platform
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ_DIR = os.path.join(ROOT, "native", "direct-engine", "fuzz")

# What outside input each target takes; targets not named here are described
# by the first sentence of their leading comment.
COVERS = {
    "fuzz_address_text": "IP and host:port address text, unpadded base64url (descriptor and command values)",
    "fuzz_control_line": "host's standard input: line reader (partial reads, over-long lines, read error), "
                         "strict object parser, value decoders, hello and every command handler, events written",
    "fuzz_decode_probe": "peer's 68-byte probe datagram: DecodeProbe",
    "fuzz_decode_signal": "peer's descriptor relayed by the host: DecodeSignal",
    "fuzz_engine_probe": "datagrams on the session socket of a probing engine: probe intake and answers",
    "fuzz_natpmp_reply": "NAT-PMP response datagram: parser",
    "fuzz_pcp_reply": "PCP response datagram: parser and the checks that accept a response (source, version, "
                      "opcode, nonce)",
    "fuzz_start_command": "host's start command: strict parsing, decodeStart, STUN URLs",
    "fuzz_stun_message": "STUN message and ChannelData decoder, typed attribute readers, integrity check",
    "fuzz_turn_loopback": "TURN server as the loopback adapter runs it: signed Allocate / Refresh / "
                          "CreatePermission / ChannelBind / Send / ChannelData from loopback and foreign clients, "
                          "peer datagrams on the direct socket (in-memory relay)",
    "fuzz_turn_server": "TURN server request handling: two clients with signed requests, two peers, "
                        "in-memory relays",
    "fuzz_upnp_description": "IGD root description and LOCATION URL: miniupnpc's parse, then our service type, "
                             "device version and device address readers",
}


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, cwd=ROOT, **kw)


def first_sentence(target):
    try:
        with open(os.path.join(FUZZ_DIR, target + ".cc")) as f:
            lines = []
            for line in f:
                if not line.startswith("//"):
                    break
                lines.append(line[2:].strip())
    except OSError:
        return ""
    text = " ".join(lines)
    return text.split(". ")[0].rstrip(".")


def cell(text):
    text = str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("|", "\\|")
    return text.replace("\r", "").replace("\n", "<br>")


# ------------------------------------------------------------------- fuzzing

def fuzz_targets(build):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(ROOT, build, "bin", "fuzz_*")))


def run_fuzz(build, seconds, corpus, targets):
    rows = []
    for target in targets:
        with tempfile.NamedTemporaryFile("r", suffix=".tsv") as report:
            cmd = ["scripts/fuzz.sh", str(seconds), "--report", report.name, target]
            if corpus:
                cmd[3:3] = ["--corpus", corpus]
            proc = run(cmd, env=dict(os.environ, ORBELUNE_FUZZ_BUILD=build), capture_output=True, text=True)
            sys.stdout.write(proc.stdout)
            line = report.read().strip()
        if proc.returncode == 0 and line:
            name, secs, execs, seeds, after, cov = (line.split("\t") + [""] * 6)[:6]
            rows.append(dict(target=name, seconds=secs, execs=int(execs or 0), seeds=int(seeds or 0),
                             after=int(after or 0), cov=cov, result="no fault"))
        else:
            sys.stdout.write(proc.stderr)
            last = [l for l in proc.stderr.splitlines() if l.strip()]
            rows.append(dict(target=target, seconds=str(seconds), execs=None, seeds=None, after=None, cov="",
                             result="FAILED: " + (last[-1] if last else "exit %d" % proc.returncode)))
    return rows


# --------------------------------------------------------------- fault tests

def property_of(case, name):
    # gtest writes RecordProperty values as attributes of <testcase> and, in
    # newer versions, as <properties><property name=... value=.../>.
    if name in case.attrib:
        return case.attrib[name]
    for p in case.iter("property"):
        if p.get("name") == name:
            return p.get("value", "")
    return None


def gtest_cases(xml_dir):
    cases = {}
    for path in sorted(glob.glob(os.path.join(xml_dir, "*.xml"))):
        try:
            tree = ET.parse(path)
        except ET.ParseError:
            continue
        for case in tree.iter("testcase"):
            # Test listings (written when ctest discovers the tests) carry no
            # status; a skipped test has status "run" and result "skipped".
            if case.get("status") != "run":
                continue
            name = "%s.%s" % (case.get("classname", ""), case.get("name", ""))
            cases[name] = dict(sent=property_of(case, "sent"), held=property_of(case, "held"),
                               failures=[f.get("message", "") for f in case.findall("failure")],
                               skipped=case.get("result") == "skipped" or case.find("skipped") is not None)
    return cases


def failure_text(message):
    lines = [l.strip() for l in message.splitlines() if l.strip()]
    text = " ".join(lines[1:] or lines)  # the first line is the file and line
    return text if len(text) <= 160 else text[:157] + "..."


def ctest_results(junit):
    results = {}
    try:
        tree = ET.parse(junit)
    except (OSError, ET.ParseError):
        return results
    for case in tree.iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None:
            status = "fail"
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            status = "not run"
        results[case.get("name", "")] = status or "run"
    return results


def run_faults(build):
    with tempfile.TemporaryDirectory() as tmp:
        xml_dir = os.path.join(tmp, "gtest")
        os.makedirs(xml_dir)
        junit = os.path.join(tmp, "ctest.xml")
        env = dict(os.environ, GTEST_OUTPUT="xml:%s/" % xml_dir)
        # One test at a time: each builds its own namespaces and processes,
        # and gtest names its XML files after the program.
        proc = run(["ctest", "--test-dir", build, "-L", "fault", "--no-tests=ignore", "--output-on-failure",
                    "--output-junit", junit], env=env)
        cases = gtest_cases(xml_dir)
        results = ctest_results(junit)
    rows = []
    # The tests ctest ran under the label; gtest's files alone if ctest
    # wrote no summary.
    for name in sorted(results or cases):
        c = cases.get(name, {})
        status = results.get(name)
        if c.get("failures") or status == "fail":
            result = "FAIL"
            detail = "; ".join(failure_text(x) for x in c.get("failures", []) if x)
            if detail:
                result += ": " + detail
            elif not c:
                result += " (no gtest result: crashed or timed out)"
        elif c.get("skipped") or status == "not run":
            result = "not run"
        else:
            result = "pass"
        rows.append(dict(test=name, sent=c.get("sent") or "(not recorded)", held=c.get("held") or "(not recorded)",
                         result=result))
    return rows, proc.returncode


# -------------------------------------------------------------------- report

def machine_text():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        commit, dirty = "unknown", ""
    return (f"machine `{platform.node()}` (Linux {platform.release()}, {platform.machine()}, "
            f"{os.cpu_count()} CPUs{', ' + model if model else ''}), repository at commit {commit}"
            + (" with uncommitted changes" if dirty else ""))


def write_report(path, started, command, fuzz_rows, fault_rows, faults_ran):
    out = ["# Robustness", ""]
    out.append(f"Generated by `{command}` on {started:%Y-%m-%d %H:%M} UTC, "
               f"{machine_text()}. Regenerate with `scripts/robustness.py` (root; each fuzz target runs "
               f"`--seconds`, then the fault tests).")
    out += ["", "## Fuzz targets", ""]
    out.append("libFuzzer targets built with clang-16, AddressSanitizer and UndefinedBehaviorSanitizer "
               "(`scripts/build.sh fuzz`), each run alone by `scripts/fuzz.sh` from its seed corpus in "
               "`native/direct-engine/fuzz/corpus/<target>/` (and its dictionary `<target>.dict` when there "
               "is one). Corpus: seed files in the repository → files after the run (seeds and what the run "
               "kept). Coverage: edges libFuzzer saw at the end.")
    out += ["", "| Target | Input it covers | Seconds | Executions | Corpus | Coverage | Result |",
            "|---|---|---|---|---|---|---|"]
    for r in fuzz_rows:
        covers = COVERS.get(r["target"]) or first_sentence(r["target"])
        execs = f"{r['execs']:,}" if r["execs"] is not None else ""
        corpus = f"{r['seeds']} → {r['after']}" if r["seeds"] is not None else ""
        out.append("| " + " | ".join(cell(x) for x in (f"`{r['target']}`", covers, r["seconds"], execs, corpus,
                                                         r["cov"], r["result"])) + " |")
    out += ["", "## Fault tests", ""]
    if not faults_ran:
        out.append("Not run this time.")
    elif not fault_rows:
        out.append("None yet: no ctest test carries the label `fault`.")
    else:
        out.append("Process-level fault and load tests (`ctest -L fault`, "
                   "`e2e/fault_*_test.cc`) against the real executable in "
                   "network namespaces of their own; each records what it sent and what held.")
        out += ["", "| Test | Sent | Held | Result |", "|---|---|---|---|"]
        for r in fault_rows:
            out.append("| " + " | ".join(cell(x) for x in (f"`{r['test']}`", r["sent"], r["held"], r["result"]))
                       + " |")
    out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))
    print(f"wrote {os.path.relpath(path, ROOT)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60, help="per fuzz target (default 60)")
    parser.add_argument("--corpus", help="keep and reuse the grown corpora in this folder (see scripts/fuzz.sh)")
    parser.add_argument("--targets", nargs="*", help="only these fuzz targets")
    parser.add_argument("--no-build", action="store_true", help="use the build folders as they are")
    parser.add_argument("--fuzz-build", default="build-fuzz", help="fuzz build folder (default build-fuzz)")
    parser.add_argument("--build", default="build", help="normal build folder (default build)")
    parser.add_argument("--no-fuzz", action="store_true", help="skip the fuzz targets")
    parser.add_argument("--no-faults", action="store_true", help="skip the fault tests")
    parser.add_argument("--output", default=os.path.join(ROOT, "docs", "robustness.md"))
    args = parser.parse_args(argv)
    started = datetime.datetime.now(datetime.timezone.utc)

    failed = False
    fuzz_rows = []
    if not args.no_fuzz:
        if not args.no_build:
            run(["scripts/build.sh", "fuzz"], check=True)
        targets = args.targets or fuzz_targets(args.fuzz_build)
        fuzz_rows = run_fuzz(args.fuzz_build, args.seconds, args.corpus, targets)
        failed |= any(r["result"] != "no fault" for r in fuzz_rows)
    fault_rows = []
    if not args.no_faults:
        if os.geteuid() != 0:
            print("note: fault tests build network namespaces and need root", file=sys.stderr)
        if not args.no_build:
            run(["scripts/build.sh", "normal"], check=True)
        fault_rows, status = run_faults(args.build)
        failed |= status != 0 or any(r["result"] != "pass" for r in fault_rows)
    command = " ".join(["scripts/robustness.py"] + (argv if argv is not None else sys.argv[1:]))
    write_report(args.output, started, command, fuzz_rows, fault_rows, not args.no_faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
