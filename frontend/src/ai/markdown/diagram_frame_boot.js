// The diagram frame's own script (see diagram_frame.ts): loaded by URL with the attempt's
// nonce, it reads its arguments from the frame's data element, loads the diagram renderer and
// reports the SVG text (or null) to the page at most once. A plain script, not a module: it
// is shipped as the file it is.
(function () {
  var sent = false;
  var token = null;
  function report(result) {
    if (sent) return;
    sent = true;
    parent.postMessage({ type: 'ai-mermaid', token: token, result: result }, '*');
  }
  var args;
  try {
    args = JSON.parse(document.getElementById('kv-diagram-args').textContent);
  } catch (e) {
    return;
  }
  var source = args[0], surface = args[2], dark = args[3], scriptUrl = args[4], limits = args[5];
  token = args[1];
  var maxText = limits[0], maxEdges = limits[1], maxSize = limits[2];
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
    var box = (root.getAttribute('viewBox') || '').trim().split(/[\s,]+/).map(Number);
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
})();
