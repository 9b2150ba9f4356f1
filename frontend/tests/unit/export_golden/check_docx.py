#!/usr/bin/env python3
"""Reads an exported Word file with python-docx, independently of the writer, and prints what
the export promises as JSON: the author fields, page and margins, defaults, and each paragraph's
runs with their breaks and tabs.
    python3 check_docx.py FILE.docx
"""
import json
import sys

from docx import Document
from docx.oxml.ns import qn


def main(path):
    doc = Document(path)
    sec = doc.sections
    s = sec[0]  # lengths are in EMU: 635 to a twip
    styles = doc.styles.element
    defaults = styles.find(qn("w:docDefaults"))
    rpr = defaults.find(qn("w:rPrDefault")).find(qn("w:rPr"))
    ppr = defaults.find(qn("w:pPrDefault")).find(qn("w:pPr"))
    spacing = ppr.find(qn("w:spacing"))
    paragraphs = []
    for p in doc.paragraphs:
        runs = []
        for r in p.runs:
            breaks = len(r._r.findall(qn("w:br")))
            # python-docx reads a Word tab (w:tab) as "\t", as it does a raw tab inside w:t:
            # the count of w:tab tells them apart.
            tabs = len(r._r.findall(qn("w:tab")))
            runs.append({"text": r.text.replace("\n", ""), "breaks": breaks, "tabs": tabs, "break_first": r._r[0].tag == qn("w:br") if len(r._r) else False})
        paragraphs.append(runs)
    core = doc.core_properties
    print(json.dumps({
        "author": core.author,
        "last_modified_by": core.last_modified_by,
        "sections": len(sec),
        "page": [int(s.page_width / 635), int(s.page_height / 635)],
        "margins": [int(x / 635) for x in (s.top_margin, s.right_margin, s.bottom_margin, s.left_margin)],
        "header_footer": [int(s.header_distance / 635), int(s.footer_distance / 635)],
        "size_half_points": int(rpr.find(qn("w:sz")).get(qn("w:val"))),
        "spacing_after": int(spacing.get(qn("w:after"))),
        "line": int(spacing.get(qn("w:line"))),
        "line_rule": spacing.get(qn("w:lineRule")),
        "paragraphs": paragraphs,
    }, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
