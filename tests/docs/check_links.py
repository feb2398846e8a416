"""Every relative link of the README and the docs/ pages leads somewhere: the
file exists, and a #fragment names a heading of the page it points to (as
GitHub makes fragments of headings). Pages move and headings change while
others link to them; this says which link broke.

usage: check_links.py PROJECT_DIR
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"\]\(([^()\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def fragment_of(heading):
    """The fragment GitHub gives a heading: lower case, punctuation dropped,
    spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def fragments(page):
    text = FENCE.sub("", page.read_text(encoding="utf-8"))
    return {fragment_of(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, re.M)}


def main():
    root = Path(sys.argv[1]).resolve()
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    broken = []
    for page in pages:
        text = FENCE.sub("", page.read_text(encoding="utf-8"))
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            where = (page.parent / path).resolve() if path else page
            if not where.exists():
                broken.append(f"{page.relative_to(root)}: {target}: no such file")
            elif fragment and where.suffix == ".md" and fragment not in fragments(where):
                broken.append(f"{page.relative_to(root)}: {target}: no heading #{fragment} in {where.name}")
    for line in broken:
        print(line)
    print(f"{len(pages)} pages, {len(broken)} broken links")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
