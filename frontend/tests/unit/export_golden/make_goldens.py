#!/usr/bin/env python3
"""Writes the SRT and TXT goldens of fixtures.json, independently of the frontend's writers.

A text golden is written only for fixtures whose segments lie more than 5 s apart (or differ
in speaker), where each non-blank segment is one paragraph of the text export. Run from this folder:
    python3 make_goldens.py
"""
import json
import re
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOM = "\ufeff"
CRLF = "\r\n"


def crlf(text: str) -> str:
    return re.sub(r"\r\n|\r|\n", CRLF, text)


# Unicode's White_Space property (the MCP server trims with ICU's).
WHITE_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def cue_text(text: str) -> str:
    """Without NUL (ffmpeg reads no cue of a file holding one) and U+FFFE (ffmpeg drops a cue
    holding one), trimmed, lines joined by CR LF, empty and blank lines left out (an empty line
    ends a cue)."""
    lines = re.split(r"\r\n|\r|\n", text.replace("\0", "").replace("\ufffe", "").strip(WHITE_SPACE))
    return CRLF.join(line for line in lines if line.strip(WHITE_SPACE))


def srt_time(ms: int) -> str:
    ms = max(0, int(ms))
    h, rest = divmod(ms, 3_600_000)
    m, rest = divmod(rest, 60_000)
    s, milli = divmod(rest, 1000)
    return f"{h:02d}:{m:02d}:{s:02d},{milli:03d}"


def srt(segments):
    cues = []
    for s in segments:
        text = cue_text(s["text"])
        if not text:
            continue
        cues.append(f"{len(cues) + 1}{CRLF}{srt_time(s['start_ms'])} --> {srt_time(s['end_ms'])}{CRLF}{text}")
    return None if not cues else BOM + (CRLF + CRLF).join(cues) + CRLF + CRLF


def one_paragraph_each(segments):
    kept = [s for s in segments if s["text"].strip()]
    return all(
        b["start_ms"] - a["end_ms"] > 5000 or (a["speaker"], a["speaker_name"]) != (b["speaker"], b["speaker_name"])
        for a, b in zip(kept, kept[1:])
    )


def txt(segments):
    if not one_paragraph_each(segments):
        return None  # joined paragraphs are the builder's tests' business
    texts = [crlf(s["text"].strip()) for s in segments if s["text"].strip()]
    return None if not texts else BOM + (CRLF + CRLF).join(texts) + CRLF


def main():
    fixtures = json.loads((HERE / "fixtures.json").read_text(encoding="utf-8"))
    for name, segments in fixtures.items():
        for ext, build in (("srt", srt), ("txt", txt)):
            out = HERE / f"{name}.{ext}"
            data = build(segments)
            if data is None:
                out.unlink(missing_ok=True)
            else:
                out.write_bytes(data.encode("utf-8"))


if __name__ == "__main__":
    main()
