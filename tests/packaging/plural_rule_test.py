#!/usr/bin/env python3
"""The Plural-Forms rules the Windows catalogue table turns into C++ (packaging/windows/catalogue_table.py):
gettext's rules come out as the same expression, fully parenthesized; anything else in a catalogue's header
stops the build rather than reaching the program as code."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows"))
from catalogue_table import PluralRule  # noqa: E402


def rule(forms):
    return PluralRule(f"Language: xx\nPlural-Forms: {forms}\n", "xx.po")


class PluralRuleTest(unittest.TestCase):
    def test_gettext_rules_become_the_same_expression(self):
        cases = [
            ("nplurals=1; plural=0;", 1, "0UL"),
            ("nplurals=2; plural=(n != 1);", 2, "(n != 1UL)"),
            ("nplurals=2; plural=n>1;", 2, "(n > 1UL)"),
            # C's precedence: && before ||, comparison before &&, % before comparison, ?: last.
            ("nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);", 3,
             "((n == 1UL) ? 0UL : (((((n % 10UL) >= 2UL) && ((n % 10UL) <= 4UL)) && (((n % 100UL) < 10UL) || "
             "((n % 100UL) >= 20UL))) ? 1UL : 2UL))"),
            ("nplurals=2; plural=!(n==1);", 2, "(!(n == 1UL))"),
            ("nplurals=3; plural=n - 1 * 2 + 3;", 3, "((n - (1UL * 2UL)) + 3UL)"),
        ]
        for forms, count, expression in cases:
            with self.subTest(forms=forms):
                parsed = rule(forms)
                self.assertEqual((parsed.count, parsed.expression), (count, expression))

    def test_no_header_line_is_gettexts_default(self):
        parsed = PluralRule("Language: xx\n", "xx.po")
        self.assertEqual((parsed.count, parsed.expression), (2, "(n != 1UL)"))

    def test_anything_else_stops_the_build(self):
        refused = [
            'nplurals=2; plural=n != 1); system("x");',
            "nplurals=2; plural=abs(n);",
            "nplurals=2; plural=n / 0;",
            "nplurals=2; plural=n % n;",
            "nplurals=2; plural=n % (10);",
            "nplurals=2; plural=(n != 1;",
            "nplurals=2; plural=n ? 1;",
            "nplurals=2; plural=n = 1;",
            "nplurals=2; plural=n != 1 1;",
            "nplurals=2; plural=;",
            "nplurals=0; plural=0;",
            "nplurals=9; plural=n;",
            "nplurals=2; plural=0x1;",
        ]
        for forms in refused:
            with self.subTest(forms=forms), self.assertRaises(SystemExit):
                rule(forms)


if __name__ == "__main__":
    unittest.main()
