"""The README's commands as the admin tests run them: a test takes a command from the
README's text, so a README line that no longer works fails the test that uses it."""

import os
import re
import shlex

README = os.path.join(os.environ["MOX_SOURCE_DIR"], "README.md")


def text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def code_lines(prefix):
    """The lines of the README's indented code blocks that begin with `prefix`."""
    return [line.strip() for line in text().splitlines()
            if line.startswith("    ") and line.strip().startswith(prefix)]


def inline(prefix):
    """The one `command` span of the README's text that begins with `prefix`, as argv."""
    spans = [s for s in re.findall(r"`([^`\n]+)`", text()) if s.startswith(prefix)]
    spans = sorted(set(spans))
    assert len(spans) == 1, f"README: expected one `{prefix}...`, found {spans}"
    return shlex.split(spans[0])


def inline_all(prefix):
    """Every `command` span of the README's text that begins with `prefix`."""
    return sorted({s for s in re.findall(r"`([^`\n]+)`", text()) if s.startswith(prefix)})


def code_block(first):
    """The README's indented code block whose first line begins with `first`, unindented."""
    lines = text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("    " + first))
    block = []
    for line in lines[at:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"
