#!/usr/bin/env python3
"""Writes the translation catalogues (po/<language>.po for each language of po/LINGUAS) as a C++ table that
pellix.exe carries (host/windows/catalogue_table.h): Windows has no gettext, so the build turns the same
catalogues into data of the program. Untranslated and fuzzy entries are left out (English is shown for them).
A text with plural forms keeps them all, separated by NUL bytes as in a .mo file; the catalogue's Plural-Forms
rule becomes a C++ function of the count. That rule is parsed, never evaluated: only the count `n`, decimal
numbers, parentheses and C's arithmetic, comparison, logical and conditional operators are taken, and the
function is written from the parsed expression, so no text of a catalogue reaches the program as code.

Usage: python3 catalogue_table.py PO_FOLDER OUTPUT.cpp
"""
import ast
import os
import re
import sys


def entries(path):
    """The header and the (msgid, msgstr) of the translated, current, non-fuzzy entries of one .po file; the
    msgstr of a text with plural forms is the list of its forms."""
    result = []
    header = ""
    entry = {"fuzzy": False, "msgid": None, "msgstr": None}
    current = None  # "msgid", "msgid_plural" or the index of a "msgstr[i]" while their strings continue

    def finish(entry):
        nonlocal header
        translation = entry["msgstr"]
        if entry["msgid"] == "":
            header = translation or ""
        elif entry["msgid"] and not entry["fuzzy"]:
            if isinstance(translation, list) and translation and all(translation):
                result.append((entry["msgid"], translation))
            elif isinstance(translation, str) and translation:
                result.append((entry["msgid"], translation))

    def append(text):
        if isinstance(current, int):
            entry["msgstr"][current] += text
        else:
            entry[current] += text

    with open(path, encoding="utf-8") as file:
        lines = [raw.strip() for raw in file] + [""]
    for line in lines:
        if line.startswith('"') and current is not None:
            append(ast.literal_eval(line))
            continue
        if line.startswith("msgstr[") and entry["msgid"] is not None:
            index_text, text = line[len("msgstr["):].split("]", 1)
            if entry["msgstr"] is None:
                entry["msgstr"] = []
            if not isinstance(entry["msgstr"], list) or int(index_text) != len(entry["msgstr"]):
                raise SystemExit(f"{path}: plural forms out of order: {line}")
            entry["msgstr"].append(ast.literal_eval(text.strip()))
            current = len(entry["msgstr"]) - 1
            continue
        if entry["msgstr"] is not None:
            # Anything but a continuation or another plural form ends the entry.
            finish(entry)
            entry = {"fuzzy": False, "msgid": None, "msgstr": None}
        current = None
        if line.startswith("#,"):
            entry["fuzzy"] = "fuzzy" in line
        elif line.startswith("msgctxt"):
            raise SystemExit(f"{path}: contexts are not supported: {line}")
        elif line.startswith(("msgid ", "msgid_plural ", "msgstr ")):
            current, text = line.split(" ", 1)
            entry[current] = ast.literal_eval(text)
        # Comments, obsolete entries ("#~") and blank lines hold nothing to take.
    return header, result


class PluralRule:
    """A catalogue's Plural-Forms (nplurals=N; plural=EXPRESSION;) as the number of forms and a C++ expression
    of `n`. The expression is parsed by C's precedence and written back fully parenthesized."""

    BINARY = [["||"], ["&&"], ["==", "!="], ["<", ">", "<=", ">="], ["+", "-"], ["*", "/", "%"]]
    TOKEN = re.compile(r"\s*(?:(\d+)|(n)|(\|\||&&|==|!=|<=|>=|[-+*/%<>!?:()]))")

    def __init__(self, header, path):
        self.path = path
        match = re.search(r"^Plural-Forms:\s*nplurals\s*=\s*(\d+)\s*;\s*plural\s*=(.*?);?\s*$", header, re.M)
        if not match:
            # gettext's own default: one form for one, another for every other count.
            self.count, self.expression = 2, "(n != 1UL)"
            return
        self.count = int(match.group(1))
        if not 1 <= self.count <= 6:
            raise SystemExit(f"{path}: nplurals must be 1 to 6, not {self.count}")
        self.tokens = self.tokenize(match.group(2))
        self.position = 0
        self.expression = self.conditional()
        if self.position != len(self.tokens):
            self.fail("an unexpected " + self.tokens[self.position][1])

    def fail(self, what):
        raise SystemExit(f"{self.path}: Plural-Forms: {what}")

    def tokenize(self, text):
        tokens = []
        position = 0
        text = text.rstrip()
        while position < len(text):
            match = self.TOKEN.match(text, position)
            if not match or match.end() == position:
                self.fail(f"cannot read {text[position:]!r}")
            number, variable, operator = match.groups()
            tokens.append(("number", number) if number else ("n", "n") if variable else ("operator", operator))
            position = match.end()
        return tokens

    def peek(self):
        return self.tokens[self.position][1] if self.position < len(self.tokens) else None

    def take(self, expected=None):
        if self.position >= len(self.tokens):
            self.fail("the expression ends too early")
        kind, text = self.tokens[self.position]
        if expected is not None and text != expected:
            self.fail(f"{expected} expected, not {text}")
        self.position += 1
        return kind, text

    def conditional(self):
        condition = self.binary(0)
        if self.peek() != "?":
            return condition
        self.take("?")
        then = self.conditional()
        self.take(":")
        otherwise = self.conditional()
        return f"({condition} ? {then} : {otherwise})"

    def binary(self, level):
        if level == len(self.BINARY):
            return self.unary()
        left = self.binary(level + 1)
        while self.peek() in self.BINARY[level]:
            _, operator = self.take()
            start = self.position
            right = self.binary(level + 1)
            # A divisor is a number other than zero, so that no count can divide by zero.
            if operator in ("/", "%") and (self.position != start + 1 or self.tokens[start] == ("number", "0")
                                           or self.tokens[start][0] != "number"):
                self.fail(f"the divisor of {operator} must be a number other than 0")
            left = f"({left} {operator} {right})"
        return left

    def unary(self):
        if self.peek() == "!":
            self.take()
            return f"(!{self.unary()})"
        if self.peek() == "(":
            self.take("(")
            inner = self.conditional()
            self.take(")")
            return inner
        kind, text = self.take()
        if kind == "number":
            return f"{int(text)}UL"
        if kind == "n":
            return "n"
        self.fail(f"a number, n or ( expected, not {text}")


def write_if_changed(output, text):
    """Writes `text` to `output` only when it differs, so that a configure that changes nothing rebuilds
    nothing."""
    if not os.path.exists(output) or open(output, encoding="utf-8").read() != text:
        with open(output, "w", encoding="utf-8") as file:
            file.write(text)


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


def linguas(folder):
    """The languages that po/LINGUAS names, in its order."""
    with open(os.path.join(folder, "LINGUAS"), encoding="utf-8") as file:
        return [line.strip() for line in file if line.strip() and not line.startswith("#")]


def catalogues_and_output(argv, usage):
    """The catalogue folder, the output file and the languages of a generator's command line (FOLDER
    OUTPUT); the usage and exit status 2 for any other."""
    if len(argv) != 3:
        print(usage, file=sys.stderr)
        raise SystemExit(2)
    return argv[1], argv[2], linguas(argv[1])


def main(argv):
    folder, output, languages = catalogues_and_output(argv, __doc__)
    lines = ["// Generated from the translation catalogues (po/) by packaging/windows/catalogue_table.py.",
             '#include "host/windows/catalogue_table.h"', "", "namespace pellix::host::windows_host {", "",
             "namespace {", ""]
    tables = []
    for index, language in enumerate(languages):
        path = os.path.join(folder, language + ".po")
        header, found = entries(path)
        rule = PluralRule(header, path)
        # Sorted by the bytes of the English text, as the lookup's binary search (strcmp) expects.
        pairs = sorted(found, key=lambda pair: pair[0].encode("utf-8"))
        lines.append(f"// {language}")
        lines.append(f"constexpr CatalogueEntry kEntries{index}[] = {{")
        for english, translation in pairs:
            if isinstance(translation, list):
                if len(translation) != rule.count:
                    raise SystemExit(f"{path}: {english!r} has {len(translation)} plural forms, not {rule.count}")
                translation = "\0".join(translation)
            lines.append(f"    {{{literal(english)}, {literal(translation)}}},")
        lines += ["};", ""]
        lines.append(f"std::size_t pluralForm{index}([[maybe_unused]] unsigned long n) {{")
        lines.append(f"  return static_cast<std::size_t>({rule.expression});")
        lines += ["}", ""]
        tables.append(f'    {{"{language}", kEntries{index}, {len(pairs)}, {rule.count}, pluralForm{index}}},')
    lines += ["}  // namespace", "", "const Catalogue kCatalogues[] = {", *tables, "};",
              f"const std::size_t kCatalogueCount = {len(languages)};", "",
              "}  // namespace pellix::host::windows_host", ""]
    write_if_changed(output, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
