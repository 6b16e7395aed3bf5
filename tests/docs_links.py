#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md leads somewhere: the file exists and, when the
link names a heading (#anchor), the file has that heading. Usage: docs_links.py SOURCE_DIR"""
import os
import re
import sys

source = sys.argv[1]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors a Markdown renderer gives the headings of `path`."""
    found = set()
    with open(path, encoding="utf-8") as text:
        for line in text:
            heading = re.match(r"#+ (.*)", line)
            if heading:
                words = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
                found.add(words.replace(" ", "-"))
    return found


pages = [os.path.join(source, "README.md")] + sorted(
    os.path.join(source, "docs", name) for name in os.listdir(os.path.join(source, "docs"))
    if name.endswith(".md"))
broken = []
for page in pages:
    with open(page, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # another site's: not checked offline
                path, _, anchor = target.partition("#")
                where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if not os.path.exists(where):
                    broken.append(f"{os.path.relpath(page, source)}:{number}: no {target}")
                elif anchor and where.endswith(".md") and anchor not in anchors(where):
                    broken.append(f"{os.path.relpath(page, source)}:{number}: no heading #{anchor}")
for line in broken:
    print(line)
print(f"{len(pages)} pages, {'broken links' if broken else 'every link leads somewhere'}")
sys.exit(1 if broken else 0)
