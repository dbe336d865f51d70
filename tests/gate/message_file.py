"""The tests' reader of the message files (.mc) that their libraries are
built from."""


def message_texts(path):
    """The English text of each message of a message file, by number; the
    lines of a text joined by CR LF, as in the library built from it."""
    with open(path, encoding="utf-8") as source:
        lines = source.read().splitlines()
    texts = {}
    number = None
    for index, line in enumerate(lines):
        if line.startswith("MessageId="):
            number = int(line.partition("=")[2], 0)
        elif line == "Language=English" and number is not None:
            end = lines.index(".", index + 1)
            texts[number] = "\r\n".join(lines[index + 1 : end])
    return texts
