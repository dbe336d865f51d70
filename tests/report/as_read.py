"""The report's markdown as a reader sees it: the lines of a paragraph or a
list item joined, as a browser shows them, so that a test finds a sentence
wherever the file wraps it. usage: from as_read import joined"""

import re

# A line that begins a block of its own rather than continuing the one above.
BLOCK = re.compile(r"\s*([-*+] |\d+[.)] |#|\||```|~~~|<)")


def joined(text):
    lines, fenced = [], False
    for line in text.split("\n"):
        starts_fence = line.startswith(("```", "~~~"))
        continues = (
            not fenced
            and not starts_fence
            and line.strip()
            and lines
            and lines[-1].strip()
            and not BLOCK.match(line)
            and not re.match(r"\s*(#|\||```|~~~|<)", lines[-1])
        )
        if continues:
            lines[-1] += " " + line.strip()
        else:
            lines.append(line)
        fenced ^= starts_fence
    return "\n".join(lines)
