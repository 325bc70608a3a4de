#!/usr/bin/env python3
"""Writes the CONFIGURATION section of a man page (help2man's include format) from a JSON
Schema: every key with its type, range, default and meaning, one subsection an object.

    config_reference.py SCHEMA OUTPUT
"""
import json
import sys


def roff(text):
    text = str(text).replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + line) if line[:1] in ".'" else line for line in text.split("\n"))


def kind(entry, schema):
    if "$ref" in entry:
        return "object (" + entry["$ref"].split("/")[-1] + ")"
    t = entry.get("type", "")
    if t == "array":
        return "list of " + kind(entry.get("items", {}), schema)
    words = [t]
    if "enum" in entry:
        words = ["one of " + ", ".join(json.dumps(v) for v in entry["enum"])]
    if "minimum" in entry or "maximum" in entry:
        words.append(f"{entry.get('minimum', '')} to {entry.get('maximum', '')}")
    if "default" in entry:
        words.append("default " + json.dumps(entry["default"]))
    return ", ".join(words)


def section(title, path, entry, schema, out):
    required = set(entry.get("required", []))
    out.append(f'.SS "{roff(title)}"')
    if entry.get("description"):
        out.append(roff(entry["description"]))
    nested = []
    for key, sub in entry.get("properties", {}).items():
        out.append(".TP")
        out.append(f".B {roff(key)}" + (" (needed)" if key in required else ""))
        out.append(roff(kind(sub, schema)) + ". " + roff(sub.get("description", "")))
        if sub.get("type") == "object" and "properties" in sub:
            nested.append((f"{path}{key}", sub))
    for name, sub in nested:
        section(name, name + ".", sub, schema, out)


def main():
    schema = json.load(open(sys.argv[1]))
    out = ["[CONFIGURATION]",
           "The JSON Schema " + roff(schema["$id"]) + ", installed beside the example configuration, checks a file in an "
           "editor or with a JSON Schema validator; \\fB\\-\\-check\\fR checks it as the gateway reads it."]
    section("The file", "", schema, schema, out)
    for name, entry in schema.get("$defs", {}).items():
        section(f"A {name} (an entry of {'links' if name == 'link' else 'tags'})", f"{name}.", entry, schema, out)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
