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


def kind(spec, schema):
    if "$ref" in spec:
        return "object (" + spec["$ref"].split("/")[-1] + ")"
    t = spec.get("type", "")
    if t == "array":
        return "list of " + kind(spec.get("items", {}), schema)
    words = [t]
    if "enum" in spec:
        words = ["one of " + ", ".join(json.dumps(v) for v in spec["enum"])]
    if "minimum" in spec or "maximum" in spec:
        words.append(f"{spec.get('minimum', '')} to {spec.get('maximum', '')}")
    if "default" in spec:
        words.append("default " + json.dumps(spec["default"]))
    return ", ".join(words)


def section(title, path, spec, schema, out):
    required = set(spec.get("required", []))
    out.append(f'.SS "{roff(title)}"')
    if spec.get("description"):
        out.append(roff(spec["description"]))
    nested = []
    for key, sub in spec.get("properties", {}).items():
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
    for name, spec in schema.get("$defs", {}).items():
        section(f"A {name} (an entry of {'links' if name == 'link' else 'tags'})", f"{name}.", spec, schema, out)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
