"""The examples of README.md and docs/*.md, and the links between the pages.

A code block fenced as ```pycon is in doctest form: the blocks of one page run in order, in
one namespace and in a temporary folder (where an example may write files), and every output
they show must be what the code gives (doctest, with ELLIPSIS and NORMALIZE_WHITESPACE, so
that a long output or error message may be wrapped). A block fenced as ```python shows code
that needs the reader's own files or servers: it must compile. Outputs, timings and
benchmark figures are fenced as ```text and only shown.
"""

import doctest
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# A fence opens with ``` and a language, maybe indented inside a list item, and closes with
# ``` at the same indentation.
FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)
# [text](target) outside code; targets with a scheme (https:, mailto:) are not checked.
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def blocks(page):
    """(language, code, line number) of every fenced block of a page, its indent removed."""
    text = page.read_text()
    found = []
    for m in FENCE.finditer(text):
        indent = len(m.group(1))
        code = "".join(line[indent:] for line in m.group(3).splitlines(keepends=True))
        found.append((m.group(2), code, text.count("\n", 0, m.start()) + 1))
    return found


def prose(page):
    """A page's text with its fenced blocks and inline code blanked out."""
    text = FENCE.sub("", page.read_text())
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(page):
    """The anchors of a page's headings, as the usual Markdown renderers make them."""
    slugs = set()
    for heading in re.findall(r"^#+ +(.+)$", FENCE.sub("", page.read_text()), re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        slugs.add(slug)
    return slugs


def name(page):
    return str(page.relative_to(ROOT))


def pages_with(language):
    return [pytest.param(p, id=name(p)) for p in PAGES if any(b[0] == language for b in blocks(p))]


@pytest.mark.parametrize("page", pages_with("pycon"))
def test_pycon_blocks_give_the_outputs_they_show(page, tmp_path, monkeypatch):
    # Examples that write files write them into the current folder.
    monkeypatch.chdir(tmp_path)
    parser = doctest.DocTestParser()
    examples = []
    for language, code, line in blocks(page):
        if language == "pycon":
            found = parser.get_examples(code)
            assert found, f"{name(page)}:{line}: a pycon block without >>> examples"
            for example in found:
                example.lineno += line
                examples.append(example)
    # A page whose examples need an optional package (PyAV, Dask) is skipped, visibly, where
    # that package is missing, as the other tests of those parts are; vorlane itself must
    # import.
    for example in examples:
        m = re.match(r"(?:import|from) ([\w.]+)", example.source)
        if m and m.group(1).split(".")[0] != "vorlane":
            pytest.importorskip(m.group(1))
    test = doctest.DocTest(examples, {"__name__": "docs_example"}, name(page), str(page), 0, None)
    report = []
    runner = doctest.DocTestRunner(
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test, out=report.append)
    assert result.attempted == len(examples) > 0
    assert result.failed == 0, "".join(report)


@pytest.mark.parametrize(
    "page, code, line",
    [pytest.param(p, code, line, id=f"{name(p)}:{line}")
     for p in PAGES for language, code, line in blocks(p) if language == "python"])
def test_python_blocks_compile(page, code, line):
    compile(code, f"{name(page)}:{line}", "exec")


@pytest.mark.parametrize("page", [pytest.param(p, id=name(p)) for p in PAGES])
def test_prompts_only_in_pycon_blocks(page):
    # A block in doctest form under another fence would silently go unchecked.
    hidden = [line for language, code, line in blocks(page)
              if language != "pycon" and re.search(r"^>>> ", code, re.MULTILINE)]
    assert hidden == [], f"{name(page)}: blocks with >>> prompts not fenced as pycon, at lines {hidden}"


@pytest.mark.parametrize("page", [pytest.param(p, id=name(p)) for p in PAGES])
def test_relative_links_resolve(page):
    broken = []
    for target in LINK.findall(prose(page)):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue
        path, _, anchor = target.partition("#")
        resolved = (page.parent / path).resolve() if path else page
        if not resolved.exists():
            broken.append(f"{target}: no such file")
        elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
            broken.append(f"{target}: no heading with this anchor")
    assert not broken, f"{name(page)}: " + "; ".join(broken)
