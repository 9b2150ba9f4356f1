// Stands in for the built frontend: asks the core for the theme, reports ready.
const status = document.getElementById('status');
const theme = document.getElementById('theme');
async function start() {
  try {
    const value = await window.__KV__.invoke('get_ui_theme', {});
    theme.textContent = 'Theme: ' + JSON.stringify(value);
  } catch (e) {
    theme.textContent = 'Theme unavailable: ' + (typeof e === 'string' ? e : JSON.stringify(e));
  }
  status.textContent = '准备就绪 · Ready';
  document.documentElement.dataset.ready = 'true';
  window.__KV__.ready();
}
start();
