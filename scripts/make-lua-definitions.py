#!/usr/bin/env python3
"""make-lua-definitions.py [OUT]: editor definitions for resource scripts, made from the reference.

Reads docs/scripting/*.md (every "### `name`" entry under "## Functions", "## Globals" and
"## Events") and writes into OUT (default docs/scripting/editor, then a copy into
server/resources/example_gamemode):

  library/<page>.lua  LuaCATS `---@meta` files for the Lua language server: every function with
                      its parameters, types, optional ones, results and a one-line description;
                      every global; library/events.lua every event as a handler signature;
                      library/sandbox.lua the standard functions the sandbox keeps.
  .luarc.json         the language server's settings for a resource folder: the library above,
                      LuaJIT, and the standard libraries the sandbox removes switched off.
  .luacheckrc         a luacheck standard: the API's names as read-only globals, the removed
                      libraries absent, so a misspelt function is an undefined global.

The docs test runs this script and compares its output with the shipped files.
"""
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs", "scripting")
EXAMPLE = os.path.join(ROOT, "server", "resources", "example_gamemode")

# The standard functions a resource's state keeps (the sandbox removes load, loadstring,
# dofile, loadfile, getfenv, setfenv, collectgarbage, newproxy, coroutine, io, package, debug,
# jit, ffi and string.dump, and replaces os by a table with os.time only).
KEPT_BASE = {
    "assert": ("v: any, message?: any", "any", "Raises an error when v is false or nil; else returns its arguments."),
    "error": ("message: any, level?: integer", None, "Raises an error with the message."),
    "getmetatable": ("object: any", "table|nil", "The metatable of the object (or its __metatable field)."),
    "ipairs": ("t: table", "function, table, integer", "Iterates t[1], t[2], ... up to the first nil."),
    "next": ("t: table, key?: any", "any, any", "The entry after key in t."),
    "pairs": ("t: table", "function, table, nil", "Iterates every entry of t."),
    "pcall": ("f: function, ...: any", "boolean, any", "Calls f in protected mode: true and its results, or false and the error."),
    "print": ("...: any", None, "Logs the values, tab-separated, as information in the script log."),
    "rawequal": ("a: any, b: any", "boolean", "Whether a and b are equal, without metamethods."),
    "rawget": ("t: table, key: any", "any", "t[key] without metamethods."),
    "rawset": ("t: table, key: any, value: any", "table", "Sets t[key] without metamethods."),
    "select": ("n: integer|'#', ...: any", "any", "The arguments from the n-th on, or their count for '#'."),
    "setmetatable": ("t: table, metatable: table|nil", "table", "Sets the metatable of t."),
    "tonumber": ("v: any, base?: integer", "number|nil", "v as a number, or nil."),
    "tostring": ("v: any", "string", "v as a text."),
    "type": ("v: any", "string", "The type name of v."),
    "unpack": ("t: table, i?: integer, j?: integer", "any", "t[i], ..., t[j]."),
    "xpcall": ("f: function, handler: function", "boolean, any", "Calls f in protected mode; handler sees the error."),
}
KEPT_LIBRARIES = ["string", "table", "math", "bit"]
REMOVED = ["load", "loadstring", "dofile", "loadfile", "getfenv", "setfenv", "collectgarbage", "newproxy",
           "coroutine", "io", "package", "debug", "jit", "ffi", "require", "module"]

TYPE_WORDS = {
    "text": "string", "integer": "integer", "number": "number", "boolean": "boolean", "table": "table",
    "function": "function", "true": "true", "false": "false", "nil": "nil", "player": "integer",
    "resource": "table", "any": "any",
}
# The globals the server sets around each event handler, which scripts may write too.
HANDLER_GLOBALS = ["source", "sourceResource", "eventName", "eventOrigin", "client"]
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def lua_type(words):
    """A reference type ("text | false", "{text, ...}", "integer|resource|text") in LuaCATS."""
    out = []
    for alternative in re.split(r"\s*\|\s*", words.strip()):
        alternative = alternative.strip()
        if alternative.startswith("{"):
            inner = alternative[1:].split(",")[0].strip()
            out.append(TYPE_WORDS[inner] + "[]" if alternative.endswith(", ...}") and inner in TYPE_WORDS
                       else "table")
        elif re.match(r"^-?[0-9]+$", alternative):
            out.append("integer")
        elif alternative in TYPE_WORDS:
            out.append(TYPE_WORDS[alternative])
        elif alternative.split(" ")[0] in TYPE_WORDS:
            out.append(TYPE_WORDS[alternative.split(" ")[0]])  # "player id", "integer id"
        else:
            out.append("any")
    unique = []
    for t in out:
        if t not in unique:
            unique.append(t)
    return "|".join(unique) if unique else "any"


def split_top(text, separator=","):
    """Splits at the separators outside braces."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        if c == separator and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    parts.append(current)
    return parts


def argument_types(body):
    """The types of the argument table's rows: | `name` | type | ..."""
    types = {}
    for match in re.finditer(r"^\| `([A-Za-z_][A-Za-z0-9_]*)` \| ([^|]*) \|", body, re.M):
        types.setdefault(match.group(1), match.group(2).strip())
    return types


def parameters(text, body):
    """[(name, type, optional)] of a signature's parameter list."""
    table = argument_types(body)
    result, optional, seen = [], False, set()
    for piece in split_top(text):
        # "[" before the name makes this parameter optional, after it the ones that follow.
        if piece.strip().startswith("]"):
            optional = False
        opens_here = "[" in piece and piece.split("[")[0].strip() == ""
        if opens_here:
            optional = True
        opens_after = "[" in piece and not opens_here
        closes = "]" in piece
        piece = piece.replace("[", "").replace("]", "").strip()
        if not piece:
            continue
        if piece == "...":
            result.append(("...", "any", True))
            optional = (optional and not closes) or opens_after
            continue
        name, _, words = piece.partition(":")
        name = name.strip()
        if not IDENTIFIER.match(name):
            name = "arg%d" % (len(result) + 1)
        if name in seen:
            name = "%s%d" % (name, len(result) + 1)
        seen.add(name)
        words = words.strip() or table.get(name, "")
        result.append((name, lua_type(words) if words else TYPE_WORDS.get(name, "any"), optional))
        optional = (optional and not closes) or opens_after
    return result


def results(text):
    """[(type, name)] of a signature's result ("ok, reason", "text | false, code")."""
    if not text:
        return []
    out = []
    for piece in split_top(text.replace("[", "").replace("]", "")):
        piece = piece.strip()
        name = ""
        named = re.match(r"^([A-Za-z_][A-Za-z0-9_]*): (.*)$", piece)
        if named:
            name, piece = named.group(1), named.group(2)
        elif IDENTIFIER.match(piece) and piece not in TYPE_WORDS:
            name, piece = piece, "any"
        words = re.sub(r"\b(request|timer|playback|job|profile) id\b", "integer", piece)
        out.append((lua_type(words), name))
    return out


def one_line(text):
    """The first sentence of a paragraph, on one line."""
    text = " ".join(text.split())
    # The first full stop that ends a sentence of some length (not "e.g." or a lone "A.").
    match = re.match(r"^(.{12,}?[.;])(\s+[A-Z`(\"]|$)", text)
    sentence = match.group(1) if match else text
    sentence = sentence[:1].upper() + sentence[1:]
    return sentence.rstrip(":;") + ("" if sentence.endswith(".") else ".")


def read_pages():
    """{page: {"functions": [...], "globals": [...], "events": [...]}} in heading order."""
    pages = {}
    for file in sorted(os.listdir(DOCS)):
        if not file.endswith(".md"):
            continue
        with open(os.path.join(DOCS, file), encoding="utf-8") as f:
            lines = f.read().split("\n")
        page = {"functions": [], "globals": [], "events": []}
        section = None
        at = 0
        while at < len(lines):
            line = lines[at]
            if line.startswith("## "):
                section = line[3:]
            kind = {"Functions": "functions", "Globals": "globals", "Events": "events"}.get(section)
            if kind and line.startswith("### "):
                names = re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", line)
                end = at + 1
                while end < len(lines) and not lines[end].startswith("#"):
                    end += 1
                body = "\n".join(lines[at + 1:end])
                page[kind].append({"names": names, "body": body})
                at = end
                continue
            at += 1
        if any(page.values()):
            pages[file[:-3]] = page
    return pages


def prose(lines):
    """The entry's first paragraph of prose; else its result line; tables and code are skipped."""
    paragraphs, current = [], []
    for line in lines + [""]:
        if line.strip():
            current.append(line)
        elif current:
            paragraphs.append(" ".join(current))
            current = []
    for paragraph in paragraphs:
        if not paragraph.startswith(("|", "```", "**", "See also", "-", "No arguments")):
            return paragraph
    for paragraph in paragraphs:
        if paragraph.startswith("**Result:**"):
            return "Returns " + paragraph[len("**Result:**"):].strip()
    return ""


def function_entry(entry):
    first = entry["body"].split("\n")[0]
    signature = re.match(r"^`([A-Za-z_][\w]*)\((.*?)\)(?: → (.*?))?`(.*)$", first)
    if not signature:
        raise SystemExit("make-lua-definitions: no signature under " + entry["names"][0] + ": " + first)
    _, params, result, rest = signature.groups()
    rest = re.sub(r"\(\*in game\*\):?", "", rest).strip().lstrip(":").strip()
    description = rest or prose(entry["body"].split("\n")[1:])
    return parameters(params, entry["body"]), results(result), one_line(description or entry["names"][0])


def write_function(out, name, params, returns, description):
    out.append("--- " + description)
    for pname, ptype, optional in params:
        if pname == "...":
            out.append("---@param ... any")
        else:
            out.append("---@param %s%s %s" % (pname, "?" if optional else "", ptype))
    for rtype, rname in returns:
        out.append("---@return " + rtype + (" " + rname if rname else ""))
    out.append("function %s(%s) end" % (name, ", ".join(p[0] for p in params)))
    out.append("")


def page_file(name, page):
    out = ["---@meta", "-- Generated by scripts/make-lua-definitions.py from docs/scripting/%s.md; do not edit." % name,
           ""]
    for entry in page["globals"]:
        paragraph = entry["body"].strip().split("\n\n")[0]
        for global_name in entry["names"]:
            out.append("--- " + one_line(paragraph))
            out.append("---@type table")
            out.append("%s = {}" % global_name)
            out.append("")
    for entry in page["functions"]:
        params, returns, description = function_entry(entry)
        for function_name in entry["names"]:
            write_function(out, function_name, params, returns, description)
    return "\n".join(out).rstrip("\n") + "\n"


def events_file(pages):
    out = ["---@meta", "-- Generated by scripts/make-lua-definitions.py from docs/scripting; do not edit.", "",
           "-- Each event as the handler addEventHandler calls: qelmp.event.<name>.", ""]
    names = []
    for page in pages.values():
        for entry in page["events"]:
            first = entry["body"].strip().split("\n\n")[0]
            match = re.match(r"^`\((.*?)\)`:?\s*(.*)$", first, re.S)
            params = parameters(match.group(1), "") if match else []
            description = one_line(match.group(2) if match else first)
            for event in entry["names"]:
                names.append(event)
                out.append("--- " + description)
                signature = ", ".join(("..." if p == "..." else p + ("?" if o else "")) + ": " + t
                                      for p, t, o in params)
                out.append("---@alias qelmp.event.%s fun(%s)" % (event, signature))
                out.append("")
    out.append("--- The name of every event the server raises.")
    out.append("---@alias qelmp.EventName")
    for event in names:
        out.append('---| "%s"' % event)
    return "\n".join(out).rstrip("\n") + "\n"


def sandbox_file():
    out = ["---@meta", "-- Generated by scripts/make-lua-definitions.py; do not edit.",
           "-- The standard functions a resource keeps; load, io, debug and the rest are removed.", ""]
    for name in sorted(KEPT_BASE):
        params, returns, description = KEPT_BASE[name]
        parsed = []
        for piece in params.split(", "):
            pname, _, ptype = piece.partition(": ")
            optional = pname.endswith("?")
            parsed.append((pname.rstrip("?"), ptype, optional))
        write_function(out, name, parsed, [(r.strip(), "") for r in returns.split(",")] if returns else [],
                       description)
    out.append("--- The server's own os: only os.time.")
    out.append("os = {}")
    out.append("")
    write_function(out, "os.time", [("date", "table", True)], [("integer", "")],
                   "Seconds since the epoch, of now or of the date table.")
    return "\n".join(out).rstrip("\n") + "\n"


def api_names(pages):
    functions, globals_ = [], []
    for page in pages.values():
        for entry in page["functions"]:
            functions.extend(entry["names"])
        for entry in page["globals"]:
            globals_.extend(entry["names"])
    return sorted(set(functions)), sorted(set(globals_))


def luarc():
    builtin = {name: "disable" for name in ["basic", "coroutine", "debug", "ffi", "io", "jit", "os", "package",
                                            "utf8", "bit32", "table.clear", "table.new"]}
    return json.dumps({
        "$schema": "https://raw.githubusercontent.com/LuaLS/vscode-lua/master/setting/schema.json",
        "runtime.version": "LuaJIT",
        "runtime.builtin": builtin,
        "workspace.library": ["library"],
        "workspace.checkThirdParty": False,
        "diagnostics.globals": [],
    }, indent=2) + "\n"


def luacheckrc(pages):
    functions, globals_ = api_names(pages)
    out = ["-- Generated by scripts/make-lua-definitions.py from docs/scripting; do not edit.",
           "-- The resource sandbox as a luacheck standard: the server's functions and globals read-only,",
           "-- the standard functions a resource keeps, and none of the removed ones (load, io, debug...).",
           "stds.qelmp = {", "    read_globals = {"]
    for name in sorted(KEPT_BASE) + KEPT_LIBRARIES:
        out.append('        "%s",' % name)
    out.append('        os = {fields = {"time"}},')
    for name in functions + [g for g in globals_ if g not in HANDLER_GLOBALS]:
        out.append('        "%s",' % name)
    out += ["    },",
            "    -- Set by the server around each event handler.",
            "    globals = {%s}," % ", ".join('"%s"' % g for g in HANDLER_GLOBALS),
            "}", 'std = "qelmp"',
            "-- A resource's exported functions and shared state are globals defined at the top of a script.",
            "allow_defined_top = true",
            "-- Event handlers often take arguments they do not read.",
            "unused_args = false",
            "max_line_length = false",
            "-- The editor definitions beside this file declare the functions; they are no script.",
            'exclude_files = {"**/library/*.lua", "library/*.lua"}', ""]
    return "\n".join(out)


def generate(target):
    pages = read_pages()
    files = {os.path.join("library", name + ".lua"): page_file(name, page) for name, page in pages.items()
             if page["functions"] or page["globals"]}
    files[os.path.join("library", "events.lua")] = events_file(pages)
    files[os.path.join("library", "sandbox.lua")] = sandbox_file()
    files[".luarc.json"] = luarc()
    files[".luacheckrc"] = luacheckrc(pages)
    library = os.path.join(target, "library")
    os.makedirs(library, exist_ok=True)
    for stale in os.listdir(library):
        if os.path.join("library", stale) not in files:
            os.remove(os.path.join(library, stale))
    for relative, text in files.items():
        with open(os.path.join(target, relative), "w", encoding="utf-8") as f:
            f.write(text)


def main():
    if len(sys.argv) > 1:
        generate(sys.argv[1])
        return
    generate(os.path.join(DOCS, "editor"))
    generate(EXAMPLE)


if __name__ == "__main__":
    main()
