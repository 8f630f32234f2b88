#!/usr/bin/env python3
"""Static analysis of the host and firmware sources with clang-tidy and cppcheck, over each
build's compile commands (the tests left out: GoogleTest's macros are not written to these
checks), remembering what came out clean.

A source is analysed again unless the same analysis of the same input came out clean before:
the key of a clean result is a hash of the tool's version and path, the configuration files
(every .clang-tidy on the way from the source or any header it includes up to the root), the
compile command, this script, and the contents of the source and of every file the compiler
says it reads (headers included, system ones too). A finding is never remembered.

  static_analysis.py clang-tidy HOST_BUILD FIRMWARE_BUILD    every source, in parallel
  static_analysis.py clang-tidy-one BUILD FILE OBJECT [--firmware]
                                                             one compile command
  static_analysis.py cppcheck HOST_BUILD FIRMWARE_BUILD
  static_analysis.py ctest HOST_BUILD FIRMWARE_BUILD OUT     CTest's registrations, to OUT

Exits 0 when clean, 1 with the findings on standard output, 2 for a usage error.
Environment: BARO_ANALYSIS_ROOT (the tree whose sources are analysed), CLANG_TIDY (default clang-tidy-22), BARO_ANALYSIS_JOBS (parallel runs, default 2),
BARO_ANALYSIS_CACHE=0 (analyse everything again, remembering nothing).
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

# The sources analysed are those under ROOT (the project's, unless BARO_ANALYSIS_ROOT names
# another tree), outside its tests/.
ROOT = os.path.realpath(os.environ.get("BARO_ANALYSIS_ROOT") or
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.realpath(__file__)
FINDING = re.compile(r"(warning|error): ")
CPPCHECK_FINDING = re.compile(r": (error|warning|style|performance|portability): ")

# Compound assignments to volatile registers (reg |= bit) are deprecated in C++20 and
# un-deprecated again (P2327); GCC accepts them, clang 14 still warns.
FIRMWARE_TIDY_ARGS = ["--extra-arg=--target=arm-none-eabi",
                      "--extra-arg=-Wno-unknown-warning-option",
                      "--extra-arg=-Wno-unused-command-line-argument",
                      "--extra-arg=-Wno-deprecated-volatile"]
# Not its style class: its findings here were preferences for STL algorithms over short loops
# and conditions it took for constant where unsigned arithmetic wraps on purpose.
# shiftTooManyBitsSigned: C++20 defines >> of a negative value (an arithmetic shift).
CPPCHECK_ARGS = ["--quiet", "--enable=warning,performance,portability", "--inline-suppr",
                 "--error-exitcode=1", "--suppress=missingIncludeSystem",
                 "--suppress=shiftTooManyBitsSigned", "--std=c++20"]


class Usage(Exception):
    pass


def fail(message):
    print("static_analysis: " + message, file=sys.stderr)
    sys.exit(1)


def jobs():
    text = os.environ.get("BARO_ANALYSIS_JOBS", "2")
    if not text.isdigit() or int(text) < 1:
        fail(f"BARO_ANALYSIS_JOBS is '{text}': expected a whole number of at least 1")
    return int(text)


def caching():
    return os.environ.get("BARO_ANALYSIS_CACHE", "1") != "0"


def tidy_program():
    return os.environ.get("CLANG_TIDY", "clang-tidy-22")


def entries(build, only=None):
    """The build's compile commands for the project's own sources, tests left out, each with
    its arguments split and its object named; with `only`, those of that source alone."""
    path = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(path):
        fail(f"no compile_commands.json in '{build}': configure that build first")
    kept = []
    # What a build generates (a precompiled header's source, say) is not the project's.
    generated = os.path.realpath(build) + "/"
    for e in json.load(open(path)):
        file = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if not file.startswith(ROOT + "/") or file.startswith(ROOT + "/tests/") or \
                file.startswith(generated):
            continue
        if only is not None and file != only:
            continue
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        output = e.get("output")
        if output is None and "-o" in args:
            output = args[args.index("-o") + 1]
        kept.append({"directory": e["directory"], "file": file, "arguments": args,
                     "output": output or "", "entry": e, "commands": path})
    kept.sort(key=lambda e: (e["file"], e["output"]))
    return kept


def without_output(args):
    """The arguments without the object they write (which changes nothing analysed)."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif not a.startswith("-o") or len(a) == 2:
            out.append(a)
    return out


def distinct(build_entries):
    """The entries without repeats: a source compiled twice with the same flags (for two
    targets) is analysed once."""
    kept, seen = [], set()
    for e in build_entries:
        same = (e["file"], tuple(without_output(e["arguments"])))
        if same not in seen:
            seen.add(same)
            kept.append(e)
    return kept


def listed_files(entry, text):
    """The files of a make rule as the compiler writes one (target: file file \\ ...)."""
    text = text.replace("\\\n", " ")
    _, _, listed = text.partition(": ")
    files = [p.replace("\\ ", " ") for p in re.split(r"(?<!\\)\s+", listed.strip()) if p]
    return sorted({os.path.realpath(os.path.join(entry["directory"], f)) for f in files})


def built_dependencies(entry):
    """The files the build's own compile of the entry read, from the dependency file it wrote
    beside the object, if that is newer than each of them and than the compile commands (so
    that no header or flag changed since); else None."""
    if not entry["output"]:
        return None
    depfile = os.path.join(entry["directory"], entry["output"] + ".d")
    try:
        written = os.stat(depfile).st_mtime_ns
        with open(depfile) as f:
            text = f.read()
    except OSError:
        return None
    files = listed_files(entry, text)
    if not files or os.path.realpath(entry["file"]) not in files:
        return None
    try:
        if any(os.stat(p).st_mtime_ns > written for p in files + [entry["commands"]]):
            return None
    except OSError:
        return None
    return files


def dependencies(entry):
    """Every file the compiler reads for the entry (the source, its headers): from the build's
    dependency file when it is current, else from the compiler's own listing; None when it
    cannot list them (the source will be analysed)."""
    files = built_dependencies(entry)
    if files is not None:
        return files
    args = [a for a in without_output(entry["arguments"]) if a not in ("-c", "-fanalyzer")]
    try:
        run = subprocess.run(args + ["-M"], cwd=entry["directory"], capture_output=True,
                             text=True, check=False)
    except OSError:
        return None
    if run.returncode != 0:
        return None
    return listed_files(entry, run.stdout)


def digest_file(path, cache={}):
    if path not in cache:
        h = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                h.update(f.read())
        except OSError as e:
            h.update(f"unreadable: {e}".encode())
        cache[path] = h.hexdigest()
    return cache[path]


def configs(files):
    """Every .clang-tidy from the directories of the files up to the root of the file system."""
    dirs, found = set(), []
    for f in files:
        d = os.path.dirname(f)
        while d not in dirs:
            dirs.add(d)
            candidate = os.path.join(d, ".clang-tidy")
            if os.path.isfile(candidate):
                found.append(candidate)
            parent = os.path.dirname(d)
            if parent == d:
                break
            d = parent
    return sorted(found)


def tool_version(program, cache={}):
    if program not in cache:
        try:
            run = subprocess.run([program, "--version"], capture_output=True, text=True,
                                 check=False)
            cache[program] = (run.stdout + run.stderr).strip()
        except OSError as e:
            fail(f"cannot run '{program}': {e}")
    return cache[program]


def key_of(tool, entry, extra):
    """The key a clean result of the entry is remembered under; None when the inputs cannot all
    be named (then nothing is remembered)."""
    deps = dependencies(entry)
    if deps is None:
        return None
    program = tidy_program() if tool == "clang-tidy" else "cppcheck"
    parts = {
        "tool": tool, "program": program, "version": tool_version(program),
        "script": digest_file(SCRIPT), "extra": extra,
        "directory": entry["directory"], "file": entry["file"],
        "arguments": without_output(entry["arguments"]),
        "configs": [(c, digest_file(c)) for c in configs(deps)] if tool == "clang-tidy" else [],
        "inputs": [(d, digest_file(d)) for d in deps],
    }
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()


def cache_dir(build, tool):
    return os.path.join(build, "static-analysis", tool)


def remember(build, tool, key, what):
    directory = cache_dir(build, tool)
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory)
    with os.fdopen(fd, "w") as f:
        f.write(what + "\n")
    os.replace(temporary, os.path.join(directory, key))


def known_clean(build, tool, key):
    return caching() and key is not None and os.path.isfile(os.path.join(cache_dir(build, tool), key))


def firmware_includes(cache=[]):
    """The cross compiler's own include directories, for a clang that parses the firmware."""
    if not cache:
        run = subprocess.run(["arm-none-eabi-g++", "-mcpu=cortex-m3", "-mthumb", "-xc++", "-E",
                              "-v", "-"], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, check=False)
        text = run.stderr
        start = text.find("#include <...> search starts here:")
        end = text.find("End of search list.")
        if start < 0 or end < 0:
            fail("arm-none-eabi-g++ did not list its include directories")
        cache.extend(line.strip() for line in text[start:end].splitlines()[1:]
                     if line.startswith(" /"))
    return cache


def tidy_extra(firmware):
    extra = ["--extra-arg=-ferror-limit=0"]
    if firmware:
        extra += FIRMWARE_TIDY_ARGS + ["--extra-arg=-isystem" + d for d in firmware_includes()]
    return extra


def tidy_entry(build, entry, firmware):
    """Analyses one compile command unless a clean result of the same input is remembered.
    Returns (clean, remembered, text)."""
    extra = tidy_extra(firmware)
    key = key_of("clang-tidy", entry, extra)
    if known_clean(build, "clang-tidy", key):
        return True, True, ""
    # The command as the build gives it, without the GCC-only options clang refuses.
    command = dict(entry["entry"])
    args = [a for a in entry["arguments"] if a != "-fanalyzer"]
    command.pop("command", None)
    command["arguments"] = args
    with tempfile.TemporaryDirectory(prefix="tidy.") as db:
        with open(os.path.join(db, "compile_commands.json"), "w") as f:
            json.dump([command], f)
        try:
            run = subprocess.run([tidy_program(), "--quiet", "-p", db] + extra + [entry["file"]],
                                 capture_output=True, text=True, check=False)
        except OSError as e:
            return False, False, f"cannot run '{tidy_program()}': {e}\n"
    findings = [line for line in run.stdout.splitlines() if FINDING.search(line)]
    clean = run.returncode == 0 and not findings
    if clean and key is not None and caching():
        remember(build, "clang-tidy", key, entry["file"])
    text = run.stdout if clean else run.stdout + run.stderr
    return clean, False, text


def relative(path):
    return os.path.relpath(path, ROOT)


def test_names(build_name, build_entries):
    """A CTest name for each entry: the source, and the target when the source is compiled more
    than once."""
    names, seen = [], set()
    for e in build_entries:
        name = f"tidy.{build_name}/{relative(e['file'])}"
        if name in seen:
            target = re.search(r"CMakeFiles/([^/]+)\.dir/", e["output"])
            name += "@" + (target.group(1) if target else str(len(seen)))
        while name in seen:
            name += "+"
        seen.add(name)
        names.append(name)
    return names


def cmake_quote(text):
    return "[==[" + text + "]==]"


def write_ctest(host, firmware, out):
    """CTest's registrations: one test for each source of each build, one for cppcheck."""
    lines = []
    for build_name, build, is_firmware in (("host", host, False), ("firmware", firmware, True)):
        if not os.path.isfile(os.path.join(build, "compile_commands.json")):
            # Fail in plain sight rather than register nothing.
            lines.append(f"add_test({cmake_quote('tidy.' + build_name)} {cmake_quote(SCRIPT)} "
                         f"clang-tidy-one {cmake_quote(build)} none none)")
            continue
        build_entries = distinct(entries(build))
        for name, e in zip(test_names(build_name, build_entries), build_entries):
            args = ["clang-tidy-one", build, e["file"], e["output"]]
            if is_firmware:
                args.append("--firmware")
            lines.append(f"add_test({cmake_quote(name)} {cmake_quote(SCRIPT)} " +
                         " ".join(cmake_quote(a) for a in args) + ")")
            # The long ones first, so that two cores stay busy to the end.
            lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES COST 20 "
                         "TIMEOUT 900 LABELS static)")
    lines.append(f"add_test(static.cppcheck {cmake_quote(SCRIPT)} cppcheck {cmake_quote(host)} "
                 f"{cmake_quote(firmware)})")
    lines.append("set_tests_properties(static.cppcheck PROPERTIES COST 20 TIMEOUT 900 "
                 "LABELS static)")
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(out)))
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(temporary, out)


def tidy_one(build, file, output, firmware):
    matching = [e for e in entries(build, os.path.realpath(file)) if e["output"] == output]
    if not matching:
        fail(f"no compile command for '{file}' writing '{output}' in '{build}'"
             "/compile_commands.json: configure that build again")
    clean, remembered, text = tidy_entry(build, matching[0], firmware)
    sys.stdout.write(text)
    if remembered:
        print(f"clang-tidy: {relative(file)}: clean (unchanged since its last clean run)")
    elif clean:
        print(f"clang-tidy: {relative(file)}: clean")
    else:
        print(f"clang-tidy: {relative(file)}: findings")
    return 0 if clean else 1


def tidy_all(host, firmware):
    work = [(host, e, False) for e in distinct(entries(host))] + \
           [(firmware, e, True) for e in distinct(entries(firmware))]
    if firmware and work:
        firmware_includes()
    start = time.monotonic()
    done, dirty, reused = 0, 0, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
        futures = {pool.submit(tidy_entry, b, e, f): (b, e) for b, e, f in work}
        for future in concurrent.futures.as_completed(futures):
            build, e = futures[future]
            clean, remembered, text = future.result()
            done += 1
            reused += remembered
            dirty += not clean
            state = "unchanged" if remembered else "clean" if clean else "FINDINGS"
            sys.stdout.write(text)
            print(f"clang-tidy [{done}/{len(work)}] {relative(e['file'])}: {state} "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
    print(f"clang-tidy: {len(work)} compile commands ({reused} unchanged since their last clean "
          f"run), {dirty} with findings")
    return 0 if dirty == 0 else 1


def cppcheck(host, firmware):
    """cppcheck over both builds, each source analysed again only when its key changed; its
    whole-program checks see every source each time (from its build folder)."""
    status, findings = 0, 0
    for build, platform in ((host, []), (firmware, ["--platform=unix32"])):
        build_entries = entries(build)
        work = os.path.join(cache_dir(build, "cppcheck"), "work")
        os.makedirs(work, exist_ok=True)
        state_path = os.path.join(cache_dir(build, "cppcheck"), "clean.json")
        try:
            remembered = json.load(open(state_path)) if caching() else {}
        except (OSError, ValueError):
            remembered = {}
        extra = CPPCHECK_ARGS + platform
        keys = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs()) as pool:
            for e, key in zip(build_entries,
                              pool.map(lambda e: key_of("cppcheck", e, extra), build_entries)):
                keys.setdefault(e["file"], []).append(key)
        # Forget cppcheck's own results for each source whose key changed: its own check of a
        # file's contents leaves comments (and so its inline suppressions) out.
        changed = {f for f, k in keys.items()
                   if None in k or remembered.get(f) != sorted(k)}
        listing = os.path.join(work, "files.txt")
        if os.path.isfile(listing):
            for line in open(listing):
                name, _, rest = line.rstrip("\n").partition(":")
                _, _, path = rest.partition(":")
                if os.path.realpath(path) in changed or not caching():
                    for suffix in ("", ".snalyzerinfo"):
                        try:
                            os.remove(os.path.join(work, name + suffix))
                        except OSError:
                            pass
        project = os.path.join(cache_dir(build, "cppcheck"), "compile_commands.json")
        with open(project, "w") as f:
            json.dump([e["entry"] for e in build_entries], f, indent=1)
        run = subprocess.run(["cppcheck"] + extra + [f"-j{jobs()}", f"--project={project}",
                                                     f"--cppcheck-build-dir={work}"],
                             capture_output=True, text=True, check=False)
        text = run.stdout + run.stderr
        sys.stdout.write(text)
        found = sum(1 for line in text.splitlines() if CPPCHECK_FINDING.search(line))
        findings += found
        if run.returncode != 0 or found:
            status = 1
            try:
                os.remove(state_path)
            except OSError:
                pass
        elif caching():
            with open(state_path, "w") as f:
                json.dump({f: sorted(k) for f, k in keys.items() if None not in k}, f)
        print(f"cppcheck: {len(keys)} {'firmware' if platform else 'host'} sources "
              f"({len(keys) - len(changed)} unchanged since their last clean run)")
    print(f"cppcheck: {findings} findings")
    return status


def main(argv):
    if len(argv) < 2:
        raise Usage()
    mode = argv[1]
    if mode == "clang-tidy" and len(argv) == 4:
        return tidy_all(argv[2], argv[3])
    if mode == "clang-tidy-one" and len(argv) in (5, 6):
        firmware = len(argv) == 6
        if firmware and argv[5] != "--firmware":
            raise Usage()
        return tidy_one(argv[2], argv[3], argv[4], firmware)
    if mode == "cppcheck" and len(argv) == 4:
        return cppcheck(argv[2], argv[3])
    if mode == "ctest" and len(argv) == 5:
        write_ctest(argv[2], argv[3], argv[4])
        return 0
    raise Usage()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Usage:
        print("static_analysis: expected clang-tidy or cppcheck and the host and firmware build "
              "directories (each with compile_commands.json), clang-tidy-one BUILD FILE OBJECT "
              "[--firmware], or ctest HOST FIRMWARE OUT", file=sys.stderr)
        sys.exit(2)
