#!/usr/bin/env python3
"""The translation catalogues: one .po file per language in this folder, named in LINGUAS.

Usage:
  python3 po/catalogues.py extract OUTPUT.pot   the texts to translate, from the files named in POTFILES
  python3 po/catalogues.py update               merge a fresh extraction into every catalogue (after changing
                                                a text in the code); then translate what is new or fuzzy
  python3 po/catalogues.py check                fail when a catalogue lacks a text, holds a stale or fuzzy
                                                one, or breaks a "%s" of its English text

Needs GNU gettext's tools (xgettext, msgmerge, msgattrib, msgfmt) only.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def languages():
    with open(os.path.join(HERE, "LINGUAS"), encoding="utf-8") as file:
        return [line.strip() for line in file if line.strip() and not line.startswith("#")]


def sources():
    with open(os.path.join(HERE, "POTFILES"), encoding="utf-8") as file:
        return [line.strip() for line in file if line.strip() and not line.startswith("#")]


def extract(output):
    os.makedirs(os.path.dirname(output), exist_ok=True)
    # No places in the template: a text that moves within a file is the same text.
    subprocess.run(["xgettext", "--from-code=UTF-8", "--keyword=localized", "--keyword=localizedPlural:1,2", "--add-comments=TRANSLATORS:",
                    "--package-name=Pellix", "--no-location", "--sort-output",
                    "--directory", TOP, "--output", output, *sources()], check=True)
    # Nor a date: merging an unchanged template into the catalogues changes nothing.
    with open(output, encoding="utf-8") as file:
        lines = [line for line in file if not line.startswith('"POT-Creation-Date:')]
    with open(output, "w", encoding="utf-8") as file:
        file.writelines(lines)


def run_quietly(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check():
    faults = []
    with tempfile.TemporaryDirectory() as folder:
        template = os.path.join(folder, "pellix.pot")
        extract(template)
        for language in languages():
            catalogue = os.path.join(HERE, language + ".po")
            if not os.path.isfile(catalogue):
                faults.append(f"{language}: po/{language}.po is missing")
                continue
            merged = os.path.join(folder, language + ".po")
            run_quietly("msgmerge", "--quiet", "--no-fuzzy-matching", "--output-file", merged, catalogue, template)
            for what, option in (("lacks", "--untranslated"), ("holds stale", "--only-obsolete"),
                                 ("holds fuzzy", "--only-fuzzy")):
                found = run_quietly("msgattrib", "--no-wrap", option, "--no-location", merged)
                texts = [line.removeprefix("#~ ").removeprefix("msgid ") for line in found.splitlines()
                         if line.startswith(("msgid ", "#~ msgid ")) and line != 'msgid ""']
                for text in texts:
                    faults.append(f"{language}: {what} text {text}")
            # A translation must keep the English text's "%s" (and nothing more).
            result = subprocess.run(["msgfmt", "--check-format", "--output-file", os.devnull, catalogue],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                faults.append(f"{language}: {result.stderr.strip()}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print("po/catalogues.py update merges the current texts; then translate them (README: adding a language)",
              file=sys.stderr)
        return 1
    print(f"catalogues: {len(languages())} languages hold every text")
    return 0


def update():
    with tempfile.TemporaryDirectory() as folder:
        template = os.path.join(folder, "pellix.pot")
        extract(template)
        for language in languages():
            catalogue = os.path.join(HERE, language + ".po")
            if os.path.isfile(catalogue):
                run_quietly("msgmerge", "--quiet", "--update", "--backup=none", "--no-location", catalogue, template)
            else:
                run_quietly("msginit", "--no-translator", "--no-wrap", "--locale", language, "--input", template,
                            "--output-file", catalogue)
            # Texts that left the code are dropped rather than kept as comments.
            run_quietly("msgattrib", "--no-obsolete", "--output-file", catalogue, catalogue)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "extract":
        extract(os.path.abspath(argv[2]))
        return 0
    if len(argv) == 2 and argv[1] == "check":
        return check()
    if len(argv) == 2 and argv[1] == "update":
        return update()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
