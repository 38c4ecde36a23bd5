#!/usr/bin/python3
"""Cuts the Inter font of Debian's fonts-inter into the unicode-range
subsets the style sheet loads (weights 400, 600, 700) and writes each as
WOFF (fontTools) and as an OpenType file that woff2_compress turns into
WOFF2. Also writes the @font-face rules. Usage: fonts.py FONT_DIR OUT_DIR
"""
import os
import sys
from concurrent.futures import ProcessPoolExecutor

from fontTools import subset
from fontTools.ttLib import TTFont

WEIGHTS = {400: "Regular", 600: "SemiBold", 700: "Bold"}

# Subsets in the order browsers should prefer them (latin last, so its
# wide range does not shadow the others' rules).
SUBSETS = {
    "cyrillic-ext": "U+0460-052F,U+1C80-1C88,U+20B4,U+2DE0-2DFF,U+A640-A69F,U+FE2E-FE2F",
    "cyrillic": "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116",
    "greek-ext": "U+1F00-1FFF",
    "greek": "U+0370-0377,U+037A-037F,U+0384-038A,U+038C,U+038E-03A1,U+03A3-03FF",
    "vietnamese": "U+0102-0103,U+0110-0111,U+0128-0129,U+0168-0169,U+01A0-01A1,U+01AF-01B0,"
    "U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+0329,U+1EA0-1EF9,U+20AB",
    "latin-ext": "U+0100-02AF,U+0304,U+0308,U+0329,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,"
    "U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF",
    "latin": "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,"
    "U+0329,U+2000-206F,U+2074,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD",
}


def codepoints(ranges):
    out = []
    for part in ranges.split(","):
        part = part.strip()[2:]
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo, 16), int(hi or lo, 16) + 1))
    return out


def cut(args):
    font_dir, out_dir, weight = args
    src = os.path.join(font_dir, f"Inter-{WEIGHTS[weight]}.otf")
    for name, ranges in SUBSETS.items():
        font = TTFont(src)
        opts = subset.Options()
        opts.layout_features = ["*"]
        opts.name_IDs = ["*"]
        opts.notdef_outline = True
        s = subset.Subsetter(opts)
        s.populate(unicodes=codepoints(ranges))
        s.subset(font)
        base = os.path.join(out_dir, f"inter-{name}-{weight}-normal")
        font.flavor = None
        font.save(base + ".otf")
        font.flavor = "woff"
        font.save(base + ".woff")
    return weight


def main():
    font_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    with ProcessPoolExecutor(max_workers=3) as pool:
        list(pool.map(cut, [(font_dir, out_dir, w) for w in WEIGHTS]))
    rules = []
    for weight in WEIGHTS:
        for name, ranges in SUBSETS.items():
            base = f"/assets/inter-{name}-{weight}-normal"
            rules.append(
                "@font-face{font-family:Inter;font-style:normal;font-display:swap;"
                f"font-weight:{weight};src:url({base}.woff2) format('woff2'),"
                f"url({base}.woff) format('woff');unicode-range:{ranges}}}"
            )
    with open(os.path.join(out_dir, "fonts.css"), "w", encoding="utf-8") as f:
        f.write("\n".join(rules) + "\n")


if __name__ == "__main__":
    main()
