// Word documents: one section on A4 with 1-inch margins, 12 pt text, 8 pt after each
// paragraph and 1.5 lines; one paragraph per transcript paragraph, one run per line.
// Loaded only by a Word export (its own chunk).
import { Document, LineRuleType, Packer, Paragraph, TextRun } from 'docx';

export const DOCX_LAYOUT = {
  pageWidth: 11906,
  pageHeight: 16838,
  margin: 1440,
  headerFooter: 708,
  fontHalfPoints: 24,
  spacingAfter: 160,
  line: 360,
} as const;

/** `texts` are the paragraph texts with CR LF line ends, none empty. */
export async function docxBytes(texts: readonly string[]): Promise<Uint8Array> {
  const L = DOCX_LAYOUT;
  const doc = new Document({
    styles: {
      default: {
        document: {
          run: { size: L.fontHalfPoints },
          paragraph: { spacing: { after: L.spacingAfter, line: L.line, lineRule: LineRuleType.AUTO } },
        },
      },
    },
    sections: [
      {
        properties: {
          page: {
            size: { width: L.pageWidth, height: L.pageHeight },
            margin: {
              top: L.margin,
              right: L.margin,
              bottom: L.margin,
              left: L.margin,
              header: L.headerFooter,
              footer: L.headerFooter,
            },
          },
        },
        children: texts.map(
          (t) =>
            new Paragraph({
              children: t.split('\r\n').map((line, i) => new TextRun({ text: line, break: i === 0 ? undefined : 1 })),
            }),
        ),
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
