#!/usr/bin/env python3
"""Fails unless the ENVIRONMENT section of a manual page names exactly the environment
variables that its program reads.

    check-man-environment.py PAGE SOURCE...

SOURCE are the program's own source files and those of the libraries it links (CMake passes
them). A variable counts as read when the sources name it
- as a whole string literal "CIRCLE_...", the prefix of this system's own settings, wherever
  the literal stands (a constant, a table, a helper's argument);
- as the literal argument of getenv or secure_getenv;
- as the literal argument of a function that passes its own parameter to getenv (a helper
  such as `variable(const char* name)`).
A getenv call whose argument is none of these cannot be checked and fails the check, so no
read goes unseen. The page documents a variable with a tagged paragraph under ENVIRONMENT:
".TP" followed by ".B NAME".
"""

import re
import sys
from pathlib import Path

OWN_SETTING = re.compile(r'"(CIRCLE_[A-Z0-9_]+)"')
GETENV = re.compile(r"\b(?:secure_)?getenv\s*\(\s*")
LITERAL = re.compile(r'"([A-Za-z_][A-Za-z0-9_]*)"')
IDENTIFIER = re.compile(r"(?:std::string(?:_view)?\s*\(\s*)?([A-Za-z_]\w*)")
# A function definition's head: its name, its parameters, the qualifiers, the opening brace.
FUNCTION_HEAD = re.compile(r"\b(?!(?:if|while|for|switch|catch)\b)([A-Za-z_]\w*)\s*"
                           r"\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<> ]+)?\{")


def line_of(text: str, position: int) -> int:
    return text.count("\n", 0, position) + 1


def variables_read(sources: list[Path]) -> tuple[dict[str, str], list[str]]:
    """The variables the sources read, each with the place that reads it first, and the
    getenv calls that name no variable this check can see."""
    texts = {path: path.read_text(errors="replace") for path in sources}
    read: dict[str, str] = {}
    unknown: list[str] = []
    helpers: set[str] = set()

    def note(name: str, path: Path, position: int) -> None:
        read.setdefault(name, f"{path}:{line_of(texts[path], position)}")

    for path, text in texts.items():
        for match in OWN_SETTING.finditer(text):
            note(match.group(1), path, match.start())
        for call in GETENV.finditer(text):
            literal = LITERAL.match(text, call.end())
            if literal:
                note(literal.group(1), path, call.start())
                continue
            argument = IDENTIFIER.match(text, call.end())
            heads = list(FUNCTION_HEAD.finditer(text, 0, call.start()))
            if argument and heads and re.search(rf"\b{argument.group(1)}\b", heads[-1].group(2)):
                helpers.add(heads[-1].group(1))
            else:
                unknown.append(f"{path}:{line_of(text, call.start())}")
    for helper in helpers:
        call = re.compile(rf"\b{helper}\s*\(\s*" + LITERAL.pattern)
        for path, text in texts.items():
            for match in call.finditer(text):
                note(match.group(1), path, match.start())
    return read, unknown


def documented(page: str) -> set[str] | None:
    """The variables of the page's ENVIRONMENT section, or None without one."""
    section = re.search(r"^\.SH ENVIRONMENT\n(.*?)(?=^\.SH |\Z)", page, re.M | re.S)
    if section is None:
        return None
    return set(re.findall(r"^\.TP\n\.B ([A-Za-z_][A-Za-z0-9_]*)$", section.group(1), re.M))


def main(arguments: list[str]) -> int:
    if len(arguments) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    page_path, sources = Path(arguments[0]), [Path(source) for source in arguments[1:]]
    read, unknown = variables_read(sources)
    names = documented(page_path.read_text())
    problems = [f"{place}: getenv with an argument that names no variable; pass the name as a "
                "string literal, to getenv or to a helper that passes its parameter to getenv"
                for place in unknown]
    if names is None:
        problems.append(f"{page_path} has no ENVIRONMENT section")
        names = set()
    for name in sorted(set(read) - names):
        problems.append(f"{page_path}: the program reads {name} ({read[name]}); document it "
                        f"under ENVIRONMENT with .TP and .B {name}")
    for name in sorted(names - set(read)):
        problems.append(f"{page_path}: ENVIRONMENT documents {name}, which the program's "
                        "sources do not read")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
