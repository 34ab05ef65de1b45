#!/usr/bin/env python3
"""Checks that the API reference holds every public name, with its comment, where a reader finds
it: on a page of the reference and in its search.

    check_reference.py --doxygen <doxygen> --doxyfile <Doxyfile> --output <folder>
                       --library <libzqvelmora_bridge.so> --export-map <exports.map> --nm <nm>
                       --header-dir <folder> [--header-dir <folder> ...] --index-page <index.md>
                       --pages-dir <docs> --layout-page <building.md>

Renders the reference with the Doxyfile (HTML and XML into <folder>), then fails, naming each
name and where it is declared, unless every public name is in it. The public names are

- every name that the library exports under its export map: the map's plain names, and each
  symbol of the library's dynamic symbol table that a pattern of the map's extern "C++" block
  matches, reduced to its qualified name (a constructor, a destructor, an overload: one name);
- every name that a public header (the .h files of the header folders) declares, as Doxygen reads
  it: the namespaces, classes and structures of velmora_bridge and what they declare public or
  protected (members, enumerators, friends left out), and each header's macros and global names;
  the header itself too; and every class that a header only declares ahead ("class X;"), which
  Doxygen skips unless a comment names it with \\class.

A name is in the reference when Doxygen has a comment for it, its page exists, the page holds its
anchor, and the search's index links to it. Then each *name* that index.md gives in italics must be
a tab of the reference's front page, and each page of docs/ (--pages-dir) must be a page of the
reference and be named, as `<file>.md`, in the row of docs/ in the layout table of building.md
(--layout-page).
"""

import argparse
import glob
import html
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# Namespaces whose names are the library's own; a header also names others (Poco, std), which
# are not.
OWN_NAMESPACE = "velmora_bridge"


def text_of(element):
    return "".join(element.itertext()).strip() if element is not None else ""


def documented(definition):
    return bool(text_of(definition.find("briefdescription")) or
                text_of(definition.find("detaileddescription")))


class Name:
    """One public name: what the reference must hold, and where it comes from."""

    def __init__(self, qualified, refid, is_documented, where):
        self.qualified = qualified
        self.refid = refid
        self.documented = is_documented
        self.where = where


class Reference:
    """The rendered reference: Doxygen's XML for what it read, the HTML for what a reader gets."""

    def __init__(self, output):
        self.xml = os.path.join(output, "xml")
        self.html = os.path.join(output, "html")
        self.pages = {}
        search = []
        for path in glob.glob(os.path.join(self.html, "search", "all_*.js")):
            with open(path, encoding="utf-8") as data:
                search.append(data.read())
        self.search = "\n".join(search)

    def page(self, name):
        if name not in self.pages:
            path = os.path.join(self.html, name + ".html")
            text = None
            if os.path.exists(path):
                with open(path, encoding="utf-8") as page:
                    text = page.read()
            self.pages[name] = text
        return self.pages[name]

    def compound(self, refid):
        return ElementTree.parse(os.path.join(self.xml, refid + ".xml")).getroot().find("compounddef")

    def lacks(self, name):
        """Why the reference lacks the name, or None when it holds it."""
        if name.refid is None:
            return "Doxygen did not read it"
        if not name.documented:
            return "it has no documentation comment"
        page, _, anchor = name.refid.rpartition("_1")
        if not anchor.startswith("a") or not page:
            page, anchor = name.refid, None
        text = self.page(page)
        if text is None:
            return f"its page {page}.html does not exist"
        target = page + ".html"
        if anchor is not None:
            if f'id="{anchor}"' not in text:
                return f"{page}.html has no entry for it"
            target += "#" + anchor
        if f"'../{target}'" not in self.search:
            return f"the search does not find {target}"
        return None


def location(definition):
    place = definition.find("location")
    if place is None:
        return "?"
    return f"{place.get('file')}:{place.get('line')}"


def own(qualified):
    return qualified == OWN_NAMESPACE or qualified.startswith(OWN_NAMESPACE + "::")


def declared_names(reference, header_dirs):
    """The names that the public headers declare, as Doxygen read them, by qualified name."""
    headers = set()
    for folder in header_dirs:
        headers.update(os.path.realpath(path) for path in glob.glob(os.path.join(folder, "*.h")))

    def header_of(place):
        # Doxygen names a file from below the folders of STRIP_FROM_PATH: "velmora_bridge/X.h".
        for path in headers:
            if path.endswith("/" + place):
                return path
        return None
    index = ElementTree.parse(os.path.join(reference.xml, "index.xml")).getroot()
    names = []
    seen_files = set()
    seen_members = set()
    # Namespaces and classes first, so that a member that a file's page also lists is named by
    # its scope.
    compounds = sorted(index.findall("compound"), key=lambda compound: compound.get("kind") == "file")
    for compound in compounds:
        kind = compound.get("kind")
        qualified = compound.find("name").text
        if kind not in ("namespace", "class", "struct", "union", "file"):
            continue
        definition = reference.compound(compound.get("refid"))
        if kind == "file":
            path = header_of(definition.find("location").get("file"))
            if path is None:
                continue
            seen_files.add(path)
            scope = ""
        else:
            if not own(qualified) or definition.get("prot") == "private":
                continue
            scope = qualified + "::"
        names.append(Name(qualified, compound.get("refid"), documented(definition),
                          location(definition)))
        for member in definition.iter("memberdef"):
            if member.get("prot") not in ("public", "protected") or member.get("kind") == "friend":
                continue
            if member.get("id") in seen_members:
                continue
            seen_members.add(member.get("id"))
            member_name = scope + member.find("name").text
            # A file's page lists the namespace members declared in it too; they are checked
            # where the namespace has them.
            if kind == "file" and member.get("kind") not in ("define", "variable", "function",
                                                             "typedef", "enum"):
                continue
            if kind == "file" and not member.get("id").startswith(compound.get("refid")):
                continue
            names.append(Name(member_name, member.get("id"), documented(member), location(member)))
            for value in member.findall("enumvalue"):
                names.append(Name(member_name + "::" + value.find("name").text, value.get("id"),
                                  documented(value), location(member)))
    for path in sorted(headers - seen_files):
        names.append(Name(os.path.basename(path), None, False, path))
    return names


FORWARD = re.compile(r"^(?:class|struct)\s+(\w+)\s*;")
NAMESPACE_OPEN = re.compile(r"^namespace\s+([\w:]+)\s*\{\s*(?://.*)?$")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace")


def forward_declarations(header_dirs):
    """The classes that a public header declares ahead in a namespace of the library's: as
    (qualified name, header:line)."""
    found = []
    for folder in header_dirs:
        for path in sorted(glob.glob(os.path.join(folder, "*.h"))):
            scopes = []
            with open(path, encoding="utf-8") as header:
                for number, line in enumerate(header, 1):
                    opened = NAMESPACE_OPEN.match(line)
                    if opened:
                        scopes.append(opened.group(1))
                        continue
                    if NAMESPACE_CLOSE.match(line) and scopes:
                        scopes.pop()
                        continue
                    declared = FORWARD.match(line)
                    if declared and scopes:
                        scope = "::".join(scopes)
                        if own(scope) and "detail" not in scope.split("::"):
                            found.append((scope + "::" + declared.group(1), f"{path}:{number}"))
    return found


def exported_names(library, export_map, nm):
    """The names that the library exports under its export map, with what the map says of each."""
    with open(export_map, encoding="utf-8") as text:
        script = re.sub(r"/\*.*?\*/", "", text.read(), flags=re.S)
    global_part = script.split("global:", 1)[1].split("local:", 1)[0]
    patterns = []
    for block in re.findall(r'extern\s+"C\+\+"\s*\{(.*?)\}\s*;', global_part, flags=re.S):
        patterns += [entry.strip() for entry in block.split(";") if entry.strip()]
    plain = re.sub(r'extern\s+"C\+\+"\s*\{.*?\}\s*;', "", global_part, flags=re.S)
    plain_names = [entry.strip() for entry in plain.split(";") if entry.strip()]
    matchers = [re.compile("^" + re.escape(pattern).replace(r"\*", ".*") + "$")
                for pattern in patterns]

    listing = subprocess.run([nm, "--dynamic", "--defined-only", "--demangle", library],
                             check=True, capture_output=True, text=True).stdout
    names = {name: "named in the export map" for name in plain_names}
    for line in listing.splitlines():
        fields = line.split(" ", 2)
        if len(fields) < 3:
            continue
        symbol = fields[2]
        if not any(matcher.match(symbol) for matcher in matchers):
            continue
        names.setdefault(qualified_of(symbol), "exported: " + symbol)
    return names


def qualified_of(symbol):
    """A demangled symbol's qualified name: no parameters, qualifiers or template arguments."""
    depth = 0
    end = len(symbol)
    for position, character in enumerate(symbol):
        if character == "<":
            depth += 1
        elif character == ">":
            depth -= 1
        elif character == "(" and depth == 0 and not symbol[:position].endswith("operator"):
            end = position
            break
    return re.sub(r"<[^<>]*>", "", symbol[:end]).strip()


def front_page_tabs(reference):
    text = reference.page("index") or ""
    row = re.search(r'<div id="navrow1" class="tabs">(.*?)</ul>', text, flags=re.S)
    if not row:
        return []
    return [html.unescape(label).replace("\xa0", " ")
            for label in re.findall(r"<span>([^<]*)</span>", row.group(1))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doxygen", required=True)
    parser.add_argument("--doxyfile", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--export-map", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--header-dir", action="append", required=True)
    parser.add_argument("--index-page", required=True)
    parser.add_argument("--pages-dir", required=True)
    parser.add_argument("--layout-page", required=True)
    arguments = parser.parse_args()

    for folder in ("html", "xml"):
        subprocess.run(["rm", "-rf", os.path.join(arguments.output, folder)], check=True)
    rendered = subprocess.run([arguments.doxygen, arguments.doxyfile], cwd=arguments.output)
    if rendered.returncode != 0:
        print(f"doxygen failed ({rendered.returncode})")
        return 1
    reference = Reference(arguments.output)
    if not reference.search:
        print("The reference has no search index (SEARCHENGINE)")
        return 1

    problems = []
    declared = declared_names(reference, arguments.header_dir)
    by_name = {}
    for name in declared:
        by_name.setdefault(name.qualified, []).append(name)
        why = reference.lacks(name)
        if why:
            problems.append(f"{name.qualified} ({name.where}): {why}")

    for qualified, where in forward_declarations(arguments.header_dir):
        if qualified not in by_name:
            problems.append(f"{qualified} ({where}): declared ahead and not in the reference; "
                            "a comment with \\class {qualified} puts it there")

    for qualified, what in sorted(exported_names(arguments.library, arguments.export_map,
                                                 arguments.nm).items()):
        holders = by_name.get(qualified, [])
        if not holders:
            problems.append(f"{qualified} ({what}): no public header declares it")
        elif all(reference.lacks(name) for name in holders):
            problems.append(f"{qualified} ({what}): {reference.lacks(holders[0])}")

    tabs = front_page_tabs(reference)
    with open(arguments.index_page, encoding="utf-8") as page:
        named_tabs = re.findall(r"(?<![*\w])\*([A-Z][\w ]*)\*(?![*\w])", page.read())
    for tab in named_tabs:
        if tab not in tabs:
            problems.append(f"{arguments.index_page} names the tab *{tab}*, which the reference "
                            f"does not have (its tabs: {', '.join(tabs)})")

    with open(arguments.layout_page, encoding="utf-8") as page:
        layout = re.search(r"^\| `docs/` \|(.*)$", page.read(), flags=re.M)
    for path in sorted(glob.glob(os.path.join(arguments.pages_dir, "*.md"))):
        name = os.path.basename(path)
        stem = os.path.splitext(name)[0]
        if reference.page(stem) is None:
            problems.append(f"the page {name} is not in the reference (no {stem}.html)")
        if not layout or f"`{name}`" not in layout.group(1):
            problems.append(f"{arguments.layout_page} does not name the page {name} in its row "
                            "of docs/")

    if problems:
        print(f"The API reference lacks {len(problems)} public names, tabs or pages:")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"The API reference holds every public name ({len(by_name)}) and the tabs that "
          f"{os.path.basename(arguments.index_page)} names ({', '.join(named_tabs)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
