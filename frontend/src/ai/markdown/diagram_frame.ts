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
}

/** A JSON literal safe inside a script element: no "<" can end the element or open a comment. */
export function scriptLiteral(value: unknown): string {
  return JSON.stringify(value).replace(/</g, '\\u003c');
}

// Runs inside the frame, called with the JSON literals below. Reports at most once; every
// failure reports null. Kept as text (no "<" in it) so no build step can rewrite it.
export const FRAME_SCRIPT = `function (source, token, surface, dark, scriptUrl, limits) {
  var maxText = limits[0], maxEdges = limits[1], maxSize = limits[2];
  var sent = false;
  function report(result) {
    if (sent) return;
    sent = true;
    parent.postMessage({ type: 'ai-mermaid', token: token, result: result }, '*');
  }
  document.documentElement.style.background = surface;
  document.body.style.background = surface;
  document.addEventListener('securitypolicyviolation', function () { report(null); });
  function fits(v) { return v > 0 && maxSize >= v; }
  async function draw() {
    var mermaid = window.mermaid;
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      suppressErrorRendering: true,
      theme: dark ? 'dark' : 'default',
      themeVariables: { background: surface },
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      maxTextSize: maxText,
      maxEdges: maxEdges,
      secure: ['secure', 'securityLevel', 'startOnLoad', 'suppressErrorRendering', 'theme', 'themeVariables',
        'themeCSS', 'fontFamily', 'htmlLabels', 'flowchart', 'maxTextSize', 'maxEdges']
    });
    var out = await mermaid.render('kv-diagram', source, document.getElementById('chart'));
    var root = new DOMParser().parseFromString(out.svg, 'image/svg+xml').documentElement;
    if (root.nodeName !== 'svg') return report(null);
    var box = (root.getAttribute('viewBox') || '').trim().split(/[\\s,]+/).map(Number);
    if (box.length !== 4 || !box.every(Number.isFinite) || !fits(box[2]) || !fits(box[3])) return report(null);
    root.setAttribute('width', String(box[2]));
    root.setAttribute('height', String(box[3]));
    root.style.background = surface;
    report(new XMLSerializer().serializeToString(root));
  }
  var script = document.createElement('script');
  script.nonce = token;
  script.src = scriptUrl;
  script.onerror = function () { report(null); };
  script.onload = function () { draw().catch(function () { report(null); }); };
  try {
    document.head.appendChild(script);
  } catch (e) {
    report(null);
  }
}`;

/** The frame's whole document for one attempt. */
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
  const args = [req.source, token, req.surface, req.dark, req.scriptUrl, [DIAGRAM_SOURCE_LIMIT, DIAGRAM_EDGE_LIMIT, DIAGRAM_SIZE_LIMIT]]
    .map(scriptLiteral)
    .join(', ');
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    '</head><body><div id="chart"></div>' +
    `<script nonce="${token}">(${FRAME_SCRIPT})(${args});</script>` +
    '</body></html>'
  );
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
