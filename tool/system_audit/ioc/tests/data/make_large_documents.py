#!/usr/bin/env python3
"""Writes the large indicator documents of the loader's peer test into a folder:
long.xml (an OR of 20,000 hash items), product.xml (an AND of 13 two-item ORs,
2^13 disjuncts) and deep.xml (Indicators nested 65 deep)."""
import sys
from pathlib import Path
from xml.sax.saxutils import escape

NS = "http://openioc.org/schemas/OpenIOC_1.1"


def item(ident, content):
    return ('<IndicatorItem id="%s" condition="is"><Context document="FileItem" '
            'search="FileItem/Md5sum"/><Content type="string">%s</Content></IndicatorItem>'
            % (escape(ident), escape(content)))


def indicator(operator, children):
    return '<Indicator operator="%s">%s</Indicator>' % (operator, "".join(children))


def document(ident, criteria):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<OpenIOC xmlns="%s" id="%s">\n<metadata/>\n'
            '<criteria>%s</criteria>\n</OpenIOC>\n' % (NS, ident, criteria))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    long_list = indicator("OR", [item("i%d" % i, "h%d" % i) for i in range(20000)])
    (folder / "long.xml").write_text(document("long", long_list))
    pairs = [indicator("OR", [item("l%d" % i, "a%d" % i), item("r%d" % i, "b%d" % i)])
             for i in range(13)]
    (folder / "product.xml").write_text(document("product", indicator("AND", pairs)))
    deep = item("d", "d")
    for _ in range(65):
        deep = indicator("OR", [deep])
    (folder / "deep.xml").write_text(document("deep", deep))


if __name__ == "__main__":
    main()
