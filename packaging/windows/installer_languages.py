#!/usr/bin/env python3
"""Writes the installer's languages (installer_languages.nsh, included by pellix.nsi) from the translation
catalogues: an MUI_LANGUAGE line for English and for each language of po/LINGUAS, and a LangString for each
of the installer's own texts in each of them, so that a language added to po/ is in the installer too.

Usage: python3 installer_languages.py PO_FOLDER OUTPUT.nsh
"""
import os
import sys

# The catalogues are read as pellix.exe's table reads them; no cache is written into the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_table import catalogues_and_output, entries, write_if_changed  # noqa: E402


def localized(english):
    """Marks an installer text for the catalogues (po/catalogues.py extract finds it); the catalogues hold
    its translations."""
    return english


# The installer's texts, by the name pellix.nsi gives them: $(RUN_PELLIX).
TEXTS = {
    # TRANSLATORS: the check box on the installer's last page that starts Pellix.
    "RUN_PELLIX": localized("Run Pellix"),
}

# NSIS's name of each language (its "Contrib/Language files"), by gettext's name of it. A language of
# po/LINGUAS must be here: NSIS has no language of its own for it otherwise.
NSIS_LANGUAGES = {
    "af": "Afrikaans", "ar": "Arabic", "be": "Belarusian", "bg": "Bulgarian", "bs": "Bosnian", "ca": "Catalan",
    "cs": "Czech", "cy": "Welsh", "da": "Danish", "de": "German", "el": "Greek", "eo": "Esperanto",
    "es": "Spanish", "et": "Estonian", "eu": "Basque", "fa": "Farsi", "fi": "Finnish", "fr": "French",
    "ga": "Irish", "gl": "Galician", "he": "Hebrew", "hi": "Hindi", "hr": "Croatian", "hu": "Hungarian",
    "hy": "Armenian", "id": "Indonesian", "is": "Icelandic", "it": "Italian", "ja": "Japanese", "ka": "Georgian",
    "ko": "Korean", "lt": "Lithuanian", "lv": "Latvian", "mk": "Macedonian", "ms": "Malay", "nb": "Norwegian",
    "nl": "Dutch", "nn": "NorwegianNynorsk", "pl": "Polish", "pt": "Portuguese", "pt_BR": "PortugueseBR",
    "ro": "Romanian", "ru": "Russian", "sk": "Slovak", "sl": "Slovenian", "sq": "Albanian", "sr": "Serbian",
    "sv": "Swedish", "th": "Thai", "tr": "Turkish", "uk": "Ukrainian", "vi": "Vietnamese", "zh_CN": "SimpChinese",
    "zh_TW": "TradChinese",
}


def nsis_string(text):
    """`text` as an NSIS string in double quotes: no variable, escape or quote of the catalogue's text is
    read as NSIS's own."""
    escaped = text.replace("$", "$$").replace('"', '$\\"').replace("\r", "$\\r").replace("\n", "$\\n")
    return '"' + escaped.replace("\t", "$\\t") + '"'


def main(argv):
    folder, output, languages = catalogues_and_output(argv, __doc__)
    unknown = [language for language in languages if language not in NSIS_LANGUAGES]
    if unknown:
        raise SystemExit(f"{__file__}: no NSIS language for {', '.join(unknown)}: add it to NSIS_LANGUAGES")
    lines = ["; Generated from the translation catalogues (po/) by packaging/windows/installer_languages.py.",
             "; English first: the installer speaks the user's display language when it is one of these, else English.",
             '!insertmacro MUI_LANGUAGE "English"']
    lines += [f'!insertmacro MUI_LANGUAGE "{NSIS_LANGUAGES[language]}"' for language in languages]
    for name, english in TEXTS.items():
        lines.append(f"LangString {name} ${{LANG_ENGLISH}} {nsis_string(english)}")
        for language in languages:
            _, found = entries(os.path.join(folder, language + ".po"))
            translation = dict(found).get(english)
            # An untranslated text is shown in English, as in the program.
            text = translation if isinstance(translation, str) else english
            lines.append(f"LangString {name} ${{LANG_{NSIS_LANGUAGES[language].upper()}}} {nsis_string(text)}")
    write_if_changed(output, "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
