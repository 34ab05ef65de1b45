#!/usr/bin/env python3
"""Doxygen's input filter for the pages of docs/: gives each page's headings the anchors that
GitHub gives them, and turns the links between them into Doxygen's references, so that one text
reads the same on both.

    markdown_for_doxygen.py <page.md>     writes the filtered page to standard output

- A heading "## What the bridge did" of page guarantees.md gets the label
  guarantees-what-the-bridge-did (GitHub's anchor, what-the-bridge-did, behind the page's name);
  a page's title gets the page's name as its label (but the front page, index.md).
- A link to "#anchor" becomes a reference to the label of that heading of this page, one to
  "other.md#anchor" to that of the other page, one to "other.md" to the other page.
- A link to a file outside docs/ ("../CHANGELOG.md") becomes the file's path in code, since the
  reference holds only the pages of docs/.
"""

import os
import re
import sys

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")
LINK = re.compile(r"\]\(([^)\s]*)\)")


def slug(title):
    """GitHub's anchor of a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[`*_]", "", title).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def link_target(target, page):
    if re.match(r"^[a-z]+:", target):
        return None
    path, _, anchor = target.partition("#")
    if path.startswith("../") or "/" in path:
        return None
    other = os.path.splitext(path)[0] if path else page
    if anchor:
        return "#" + other + "-" + anchor
    return "@ref " + other


def main():
    source = sys.argv[1]
    page = os.path.splitext(os.path.basename(source))[0]
    fence = False
    out = []
    with open(source, encoding="utf-8") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("```"):
                fence = not fence
            elif not fence:
                heading = HEADING.match(line)
                if heading and "{#" not in line:
                    level, title = heading.groups()
                    if len(level) == 1:
                        if page != "index":
                            line = f"{level} {title} {{#{page}}}"
                    else:
                        line = f"{level} {title} {{#{page}-{slug(title)}}}"

                def replace(match):
                    target = link_target(match.group(1), page)
                    if target is not None:
                        return "](" + target + ")"
                    return match.group(0)

                line = LINK.sub(replace, line)
                # Links to files outside docs/ become their path in code.
                line = re.sub(r"\[([^\]]+)\]\(\.\./([^)\s]+)\)", r"\1 (`\2`)", line)
            out.append(line)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
