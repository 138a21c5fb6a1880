#!/usr/bin/python3
"""Checks Android.bp against the CMake build: the platform library module
exists with the properties the platform needs, names exactly the sources the
CMake library is built from and the version script the CMake library is
linked with; the testing kit's static module names exactly the kit's sources;
and each platform test module covers every source of its CMake test
executable.

    check-android-bp.py ANDROID_BP CMAKE_BUILD_DIR

CMAKE_BUILD_DIR is a configured build whose CMake file-API reply holds the
code model (the gate asks for it before configuring).
"""
import json
import sys
from pathlib import Path

from mini_soong.model import Module
from mini_soong.parser import soong

LIBRARY = "libfingerprint_timer"
CMAKE_LIBRARY = "fingerprint_timer"
KIT = "libfingerprint_timer_testing"
CMAKE_KIT = "fingerprint_timer_testing"
# Each platform test module, and the CMake targets its sources come from.
TESTS = {
    "fingerprint_timer_tests": ["fingerprint_timer_tests", "fingerprint_timer_test_support"],
    "fingerprint_timer_explorer": ["fingerprint_timer_explorer"],
    "fingerprint_timer_exploring_tests": ["fingerprint_timer_exploring_tests"],
}
WARNINGS = ["-Wall", "-Wextra", "-Werror"]

errors = []


def fail(message):
    errors.append(message)


def cmake_targets(build_dir):
    """The code model's detail of each CMake target, by name."""
    reply = Path(build_dir, ".cmake", "api", "v1", "reply")
    index = sorted(reply.glob("index-*.json"))
    if not index:
        sys.exit(f"no CMake file-API reply in {reply}: configure with the codemodel query")
    codemodel_file = next(
        r["jsonFile"] for r in json.loads(index[-1].read_text())["objects"] if r["kind"] == "codemodel")
    codemodel = json.loads((reply / codemodel_file).read_text())
    return {target["name"]: json.loads((reply / target["jsonFile"]).read_text())
            for target in codemodel["configurations"][0]["targets"]}


def check_vendor_and_warnings(name, module):
    """Every module of the project is on the vendor partition and builds with
    the warnings as errors."""
    if module.get("vendor") is not True:
        fail(f"{name}: not vendor: true")
    for flag in WARNINGS:
        if flag not in module.get("cflags", []):
            fail(f"{name}: cflags lack {flag}")


def cmake_sources(targets, source_dir):
    """Sources of each CMake target, relative to the source tree."""
    sources = {}
    for name, detail in targets.items():
        files = []
        for source in detail.get("sources", []):
            if source.get("isGenerated"):
                continue
            path = Path(source["path"])
            if path.is_absolute():
                try:
                    path = path.relative_to(source_dir)
                except ValueError:
                    continue  # outside the tree (e.g. GoogleTest's own sources)
            files.append(path.as_posix())
        sources[name] = files
    return sources


def compiled(targets, name):
    """The C++ files a CMake target compiles, sorted."""
    return sorted(s for s in targets.get(name, []) if s.endswith(".cpp"))


def cmake_version_scripts(detail):
    """The version scripts a CMake target's link line names, as absolute paths."""
    prefix = "-Wl,--version-script="
    return [Path(f["fragment"][len(prefix):]).resolve()
            for f in detail.get("link", {}).get("commandFragments", [])
            if f["fragment"].startswith(prefix)]


def main():
    bp_path, build_dir = sys.argv[1], sys.argv[2]
    source_dir = Path(bp_path).resolve().parent
    modules = {}
    for node in soong.parseString(Path(bp_path).read_text()):
        if isinstance(node, Module):
            modules.setdefault(node.name, []).append(node.arguments)

    libraries = [m for m in modules.get("cc_library_shared", []) if m.get("name") == LIBRARY]
    if len(libraries) != 1:
        sys.exit(f"Android.bp: expected one cc_library_shared named {LIBRARY}")
    library = libraries[0]
    check_vendor_and_warnings(LIBRARY, library)
    if library.get("export_include_dirs") != ["include"]:
        fail(f"{LIBRARY}: export_include_dirs is not [\"include\"]")
    if "liblog" not in library.get("shared_libs", []):
        fail(f"{LIBRARY}: does not link liblog")

    details = cmake_targets(build_dir)
    targets = cmake_sources(details, source_dir)
    bp_library = sorted(library.get("srcs", []))
    cmake_library_compiled = compiled(targets, CMAKE_LIBRARY)
    if bp_library != cmake_library_compiled:
        fail(f"{LIBRARY} sources differ between the build files:\n"
             f"  Android.bp:           {bp_library}\n"
             f"  cmake/sources.cmake:  {cmake_library_compiled}")

    # Both builds must export the same list: one version script for both.
    bp_script = library.get("version_script")
    cmake_scripts = cmake_version_scripts(details.get(CMAKE_LIBRARY, {}))
    if bp_script is None:
        fail(f"{LIBRARY}: no version_script")
    elif cmake_scripts != [(source_dir / bp_script).resolve()]:
        fail(f"{LIBRARY} version scripts differ between the build files:\n"
             f"  Android.bp:      {bp_script}\n"
             f"  CMakeLists.txt:  {[str(p) for p in cmake_scripts]}")

    kits = [m for m in modules.get("cc_library_static", []) if m.get("name") == KIT]
    if len(kits) != 1:
        fail(f"Android.bp: expected one cc_library_static named {KIT}")
    else:
        kit = kits[0]
        check_vendor_and_warnings(KIT, kit)
        if kit.get("export_include_dirs") != ["testing/include"]:
            fail(f"{KIT}: export_include_dirs is not [\"testing/include\"]")
        if LIBRARY not in kit.get("shared_libs", []):
            fail(f"{KIT}: does not link {LIBRARY}")
        bp_kit = sorted(kit.get("srcs", []))
        cmake_kit = compiled(targets, CMAKE_KIT)
        if bp_kit != cmake_kit:
            fail(f"{KIT} sources differ between the build files:\n"
                 f"  Android.bp:                {bp_kit}\n"
                 f"  testing/CMakeLists.txt:    {cmake_kit}")

    tests = {m.get("name"): m for m in modules.get("cc_test", [])}
    if sorted(tests) != sorted(TESTS):
        fail(f"Android.bp: cc_test modules {sorted(tests)}, expected {sorted(TESTS)}")
    for name, cmake_names in TESTS.items():
        test = tests.get(name)
        if test is None:
            continue
        check_vendor_and_warnings(name, test)
        if LIBRARY not in test.get("shared_libs", []):
            fail(f"{name}: does not link {LIBRARY}")
        if KIT not in test.get("static_libs", []):
            fail(f"{name}: does not link {KIT}")
        matched = set()
        for pattern in test.get("srcs", []):
            hits = [p.relative_to(source_dir).as_posix() for p in source_dir.glob(pattern)]
            if not hits:
                fail(f"{name}: srcs entry {pattern} names no file")
            matched.update(hits)
        for excluded in test.get("exclude_srcs", []):
            matched.difference_update(
                p.relative_to(source_dir).as_posix() for p in source_dir.glob(excluded))
        cmake_tests = set()
        for cmake_name in cmake_names:
            if cmake_name not in targets:
                fail(f"CMake build has no target {cmake_name}")
            cmake_tests.update(compiled(targets, cmake_name))
        if matched != cmake_tests:
            fail(f"{name} sources differ between the build files:\n"
                 f"  only in Android.bp:         {sorted(matched - cmake_tests)}\n"
                 f"  only in tests/CMakeLists:   {sorted(cmake_tests - matched)}")

    for message in errors:
        print(f"Android.bp check: {message}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
