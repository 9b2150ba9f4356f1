// Draws a Mermaid diagram in a sealed frame: a srcdoc frame that may run scripts but has no
// origin of its own, whose policy admits only scripts carrying this attempt's token. The
// diagram script is loaded there and nowhere else; the page gets back SVG text, which it
// shows only as an image.

export const DIAGRAM_SOURCE_LIMIT = 50_000;
export const DIAGRAM_EDGE_LIMIT = 500;
export const DIAGRAM_ANSWER_LIMIT = 5_000_000;
export const DIAGRAM_SIZE_LIMIT = 20_000;
export const DIAGRAM_TIMEOUT_MS = 15_000;
export const REPORT_TYPE = 'ai-mermaid';

export interface DiagramRequest {
  source: string;
  dark: boolean;
  /** A CSS colour, e.g. "rgb(255, 255, 255)". */
  surface: string;
  /** Absolute URL of the diagram renderer's script. */
  scriptUrl: string;
  /** Absolute URL of the frame's own script (diagram_frame_boot.js). */
  bootUrl: string;
}

/** The id of the frame's data element, which the frame's script reads its arguments from. */
export const ARGS_ELEMENT_ID = 'kv-diagram-args';

/** A JSON literal safe inside a script element: no "<" can end the element or open a comment. */
export function scriptLiteral(value: unknown): string {
  return JSON.stringify(value).replace(/</g, '\\u003c');
}

/**
 * The frame's whole document for one attempt. Its script is a file of the bundle, never inline:
 * a frame made from srcdoc keeps the page's own policy as well as this one, and the page's
 * admits only the bundle's scripts. The arguments travel as JSON in a data element, which
 * nothing executes.
 */
export function frameDocument(req: DiagramRequest, token: string): string {
  const policy = [
    "default-src 'none'",
    `script-src 'nonce-${token}'`,
    "style-src 'unsafe-inline'",
    "img-src 'none'",
    "font-src 'none'",
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
  const args = scriptLiteral([
    req.source,
    token,
    req.surface,
    req.dark,
    req.scriptUrl,
    [DIAGRAM_SOURCE_LIMIT, DIAGRAM_EDGE_LIMIT, DIAGRAM_SIZE_LIMIT],
  ]);
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    '</head><body><div id="chart"></div>' +
    `<script type="application/json" id="${ARGS_ELEMENT_ID}">${args}</script>` +
    `<script nonce="${token}" src="${attributeText(req.bootUrl)}"></script>` +
    '</body></html>'
  );
}

/** Text for a double-quoted attribute. */
function attributeText(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

/**
 * Starts one attempt; `done` gets the SVG text or null, at most once. The returned function
 * ends the attempt early (no callback), as leaving the page does.
 */
/** A version 4 UUID; from random bytes where `randomUUID` is missing (not a secure context). */
export function uuidV4(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function drawDiagram(req: DiagramRequest, done: (svg: string | null) => void): () => void {
  const token = uuidV4();
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  frame.dataset.diagramFrame = '';
  frame.style.cssText = 'position:fixed;left:-20000px;top:0;width:1200px;height:800px;border:0';
  let ended = false;
  const end = () => {
    ended = true;
    window.removeEventListener('message', onMessage);
    clearTimeout(timer);
    frame.remove();
  };
  const finish = (svg: string | null) => {
    if (ended) return;
    end();
    done(svg);
  };
  const onMessage = (e: MessageEvent) => {
    if (e.source === null || e.source !== frame.contentWindow) return;
    const data = e.data as { type?: unknown; token?: unknown; result?: unknown } | null;
    if (!data || typeof data !== 'object' || data.type !== REPORT_TYPE || data.token !== token) return;
    const result = data.result;
    finish(typeof result === 'string' && result.length <= DIAGRAM_ANSWER_LIMIT ? result : null);
  };
  window.addEventListener('message', onMessage);
  const timer = setTimeout(() => finish(null), DIAGRAM_TIMEOUT_MS);
  frame.srcdoc = frameDocument(req, token);
  document.body.append(frame);
  return () => {
    if (!ended) end();
  };
}
