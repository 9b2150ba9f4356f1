// Word documents: one section on A4 with 1-inch margins, 12 pt text, 8 pt after each
// paragraph and 1.5 lines; one paragraph per transcript paragraph, one run per line.
// Loaded only by a Word export (its own chunk).
import { Document, LineRuleType, Packer, Paragraph, Tab, TextRun, XmlAttributeComponent, XmlComponent } from 'docx';

export const DOCX_LAYOUT = {
  pageWidth: 11906,
  pageHeight: 16838,
  margin: 1440,
  headerFooter: 708,
  fontHalfPoints: 24,
  spacingAfter: 160,
  line: 360,
} as const;

class SpaceAttribute extends XmlAttributeComponent<{ space: 'preserve' }> {
  protected readonly xmlKeys = { space: 'xml:space' };
}

/** Characters XML 1.0 cannot hold (C0 controls other than tab and line breaks, U+FFFE, U+FFFF,
 * lone surrogates): one of them makes Word, LibreOffice and every conforming reader refuse the
 * whole document. A segment may hold them (an edit stores what it is given). */
const NOT_XML_CHAR = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** A `w:t` holding `text` as it stands, less what XML cannot hold. The library's own string
 * children are not used: it reads some words ("CURRENT", "SECTION", …) as page-number fields. */
class PlainText extends XmlComponent {
  constructor(text: string) {
    super('w:t');
    this.root.push(new SpaceAttribute({ space: 'preserve' }));
    this.root.push(text.replace(NOT_XML_CHAR, ''));
  }
}

/** One line's run: its text, with each tab a Word tab (a raw tab character in `w:t` is white
 * space that readers fold away). */
function lineRun(line: string, first: boolean): TextRun {
  const pieces = line.split('\t');
  const children = pieces.flatMap((piece, i) => [
    ...(i > 0 ? [new Tab()] : []),
    ...(piece !== '' || pieces.length === 1 ? [new PlainText(piece)] : []),
  ]);
  return new TextRun({ children, break: first ? undefined : 1 });
}

/** `texts` are the paragraph texts with CR LF line ends, none empty. */
export async function docxBytes(texts: readonly string[]): Promise<Uint8Array> {
  const L = DOCX_LAYOUT;
  const doc = new Document({
    // Nobody is named as the author: the library's default would be "Un-named".
    creator: '',
    lastModifiedBy: '',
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
              children: t.split('\r\n').map((line, i) => lineRun(line, i === 0)),
            }),
        ),
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
