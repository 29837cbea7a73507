#!/usr/bin/env python3
"""Writes the translation catalogues (po/<language>.po for each language of po/LINGUAS) as a C++ table that
pellix.exe carries (host/windows/catalogue_table.h): Windows has no gettext, so the build turns the same
catalogues into data of the program. Untranslated and fuzzy entries are left out (English is shown for them).

Usage: python3 catalogue_table.py PO_FOLDER OUTPUT.cpp
"""
import ast
import os
import sys


def entries(path):
    """(msgid, msgstr) of the translated, current, non-fuzzy entries of one .po file."""
    result = []
    entry = {"fuzzy": False, "msgid": "", "msgstr": ""}
    current = None  # "msgid" or "msgstr" while their strings continue

    with open(path, encoding="utf-8") as file:
        lines = [raw.strip() for raw in file] + [""]
    for line in lines:
        if line.startswith('"') and current:
            entry[current] += ast.literal_eval(line)
            continue
        if current == "msgstr":
            # Anything but a continuation ends the entry.
            if entry["msgid"] and entry["msgstr"] and not entry["fuzzy"]:
                result.append((entry["msgid"], entry["msgstr"]))
            entry = {"fuzzy": False, "msgid": "", "msgstr": ""}
        current = None
        if line.startswith("#,"):
            entry["fuzzy"] = "fuzzy" in line
        elif line.startswith(("msgctxt", "msgid_plural", "msgstr[")):
            raise SystemExit(f"{path}: contexts and plural forms are not supported: {line}")
        elif line.startswith(("msgid ", "msgstr ")):
            current, text = line.split(" ", 1)
            entry[current] = ast.literal_eval(text)
        # Comments, obsolete entries ("#~") and blank lines hold nothing to take.
    return result


def literal(text):
    """A C++ string literal of the UTF-8 bytes of `text`: printable ASCII as it is, every other byte as a
    three-digit octal escape, which no following character can extend."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\?':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder, output = argv[1], argv[2]
    with open(os.path.join(folder, "LINGUAS"), encoding="utf-8") as file:
        languages = [line.strip() for line in file if line.strip() and not line.startswith("#")]
    lines = ["// Generated from the translation catalogues (po/) by packaging/windows/catalogue_table.py.",
             '#include "host/windows/catalogue_table.h"', "", "namespace pellix::host::windows_host {", "",
             "namespace {", ""]
    tables = []
    for index, language in enumerate(languages):
        # Sorted by the bytes of the English text, as the lookup's binary search (strcmp) expects.
        pairs = sorted(entries(os.path.join(folder, language + ".po")), key=lambda pair: pair[0].encode("utf-8"))
        lines.append(f"// {language}")
        lines.append(f"constexpr CatalogueEntry kEntries{index}[] = {{")
        lines += [f"    {{{literal(english)}, {literal(translation)}}}," for english, translation in pairs]
        lines += ["};", ""]
        tables.append(f'    {{"{language}", kEntries{index}, {len(pairs)}}},')
    lines += ["}  // namespace", "", "const Catalogue kCatalogues[] = {", *tables, "};",
              f"const std::size_t kCatalogueCount = {len(languages)};", "",
              "}  // namespace pellix::host::windows_host", ""]
    text = "\n".join(lines)
    # Written only when it changes, so that a configure that changes nothing rebuilds nothing.
    if not os.path.exists(output) or open(output, encoding="utf-8").read() != text:
        with open(output, "w", encoding="utf-8") as file:
            file.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
