#!/usr/bin/env bash
# The house rules that a compiler alone does not keep, one check a subcommand:
#   check-house.sh format [FILE...]            clang-format clean (default: every tracked source)
#   check-house.sh headers BUILD [HEADER...]   each header compiles on its own (default: the library's)
#   check-house.sh naming BUILD [FILE...]      the .clang-tidy naming rule (default: files changed
#                                              since the commit in .ci/naming-base)
#   check-house.sh compile BUILD FILE          FILE compiles with the library's command, warnings
#                                              as the tree treats them
# BUILD is a configured tree with compile_commands.json; the flags of a library file are used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

tracked_sources() {
  git -C "$root" ls-files -- 'server/*.cpp' 'server/*.h' | sed "s|^|$root/|"
}

# Compile commands without output, input and precompiled header: a header is checked against what
# it includes itself, and clang-tidy reads no other compiler's precompiled header.
#   plain_commands BUILD flags   the flags of one library file
#   plain_commands BUILD DIR     DIR/compile_commands.json with every entry so
plain_commands() {
  python3 - "$@" <<'PY'
import json, os, shlex, sys
entries = json.load(open(sys.argv[1] + "/compile_commands.json"))

def plain(entry):
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    out, skip = [], 0
    for i, w in enumerate(words):
        if skip:
            skip -= 1
            continue
        if w in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if w in ("-MD", "-MMD", entry["file"]):
            continue
        if w == "-Xclang" and i + 1 < len(words) and words[i + 1] in ("-include-pch", "-include"):
            skip = 3
            continue
        if w == "-include" and "cmake_pch" in words[i + 1]:
            # The headers it names, read as text.
            skip = 1
            for line in open(os.path.join(entry["directory"], words[i + 1])):
                if line.startswith("#include"):
                    out += ["-include", line.split(None, 1)[1].strip().strip('<>"')]
            continue
        if "cmake_pch" in w or w == "-Winvalid-pch":
            continue
        out.append(w)
    return out

if sys.argv[2] == "flags":
    entry = next(e for e in entries if "/server/src/" in e["file"] and e["file"].endswith(".cpp"))
    print(" ".join(shlex.quote(w) for w in plain(entry)))
else:
    out = []
    for e in entries:
        words = plain(e)
        files = [e["file"]]
        # A unity batch stands for the files it includes, each with the batch's command.
        if "/Unity/unity_" in e["file"] and os.path.exists(e["file"]):
            files = [l.split(None, 1)[1].strip().strip('"') for l in open(e["file"]) if l.startswith("#include")]
        for f in files:
            out.append({"directory": e["directory"], "file": f,
                        "command": " ".join(shlex.quote(w) for w in words + ["-c", f])})
    json.dump(out, open(os.path.join(sys.argv[2], "compile_commands.json"), "w"))
PY
}

library_flags() { plain_commands "$1" flags; }

check_format() {
  if [ $# -eq 0 ]; then set -- $(tracked_sources); fi
  printf '%s\n' "$@" | xargs -P "$jobs" -n 40 clang-format --dry-run -Werror
}

check_headers() {
  local build=$1
  shift
  if [ $# -eq 0 ]; then set -- $(git -C "$root" ls-files -- 'server/src/*.h' | sed "s|^|$root/|"); fi
  local flags
  flags=$(library_flags "$build")
  # -w: only what fails to compile counts here; the build keeps the warnings.
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} sh -c "$flags -w -fsyntax-only -x c++ {} || { echo 'not self-contained: {}'; exit 255; }"
}

naming_files() {
  local base
  base=$(tr -d '[:space:]' <"$root/.ci/naming-base")
  # The benchmarks and fuzz targets are not in every tree's compile commands.
  git -C "$root" diff --name-only --diff-filter=AMR "$base" HEAD -- 'server/*.cpp' 'server/*.h' |
    grep -vE '^server/(bench|fuzz)/' | sed "s|^|$root/|"
}

check_naming() {
  local build=$1
  shift
  if [ $# -eq 0 ]; then set -- $(naming_files); fi
  [ $# -gt 0 ] || return 0
  local out commands
  out=$(mktemp)
  commands=$(mktemp -d)
  plain_commands "$build" "$commands"
  local status=0
  printf '%s\n' "$@" | xargs -P "$jobs" -n 4 clang-tidy -p "$commands" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-unknown-warning-option >"$out" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || grep -E 'error:|warning:' "$out" | sort -u
  rm -rf "$out" "$commands"
  return "$status"
}

check_compile() {
  local flags
  flags=$(library_flags "$1")
  sh -c "$flags -fsyntax-only -x c++ '$2'"
}

case "${1:-}" in
  format) shift; check_format "$@" ;;
  headers) shift; check_headers "$@" ;;
  naming) shift; check_naming "$@" ;;
  compile) shift; check_compile "$@" ;;
  *) sed -n '2,9p' "$0" >&2; exit 2 ;;
esac
