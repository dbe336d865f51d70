"""The refusals that the gated executables must print: the built-in texts,
the German library's, and the lines made of a message library's texts."""

import re

import message_file

SSE42 = "tavik-ext-sse42"
AVX = "tavik-ext-avx"
GATED = (SSE42, AVX)
EXIT_REFUSED = 1

BUILTIN_TEXTS = {
    23: "Fatal Error: This program was not built to run on the processor in your system.",
    24: "The allowed processors are: %s.",
    47: "Intel(R) processors with SSE4.2 and POPCNT instructions support",
    49: "Fatal Error: This program was not built to run in your system.",
    50: "Please verify that both the operating system and the processor support Intel(R) AVX.",
}

# The gate's messages of german.mc.
GERMAN_TEXTS = {
    23: "Schwerer Fehler: Dieses Programm ist nicht fuer den Prozessor in Ihrem System erstellt.",
    24: "Zulaessige Prozessoren: %s.",
    47: "Intel(R)-Prozessoren mit SSE4.2 und POPCNT",
    49: "Schwerer Fehler: Dieses Programm ist nicht fuer Ihr System erstellt.",
    50: "Bitte pruefen Sie, ob Betriebssystem und Prozessor Intel(R) AVX unterstuetzen.",
}

# A text and a formatted message hold at most this many characters.
MESSAGE_LENGTH = 511


def usable_format(text):
    """Whether the catalogue formats with a library's message 24: its
    conversions are one %s or none, besides any %%."""
    return re.fullmatch(r"([^%]|%%)*(%s)?([^%]|%%)*", text) is not None


def refusals(texts):
    """Each gated executable's lines for a library's texts by message number
    (a number missing or None: the built-in text)."""

    def text(number):
        value = texts.get(number)
        return BUILTIN_TEXTS[number] if value is None else value[:MESSAGE_LENGTH]

    allowed = text(24) if usable_format(text(24)) else BUILTIN_TEXTS[24]
    allowed = re.sub("%%|%s", lambda match: "%" if match.group() == "%%" else text(47), allowed)
    return {
        SSE42: ["", text(23), allowed[:MESSAGE_LENGTH], ""],
        AVX: ["", text(49), text(50), ""],
    }


BUILTIN = refusals({})
GERMAN = refusals(GERMAN_TEXTS)


def refusals_of_message_file(path):
    """The refusals with the library built from a message file. Of the
    system's escapes the fixtures use %0 alone, which ends a text."""
    texts = message_file.message_texts(path)
    return refusals({number: text.split("%0")[0] for number, text in texts.items()})
