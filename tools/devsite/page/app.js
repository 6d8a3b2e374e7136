// The development site's page: polls /dev/state and shows the worker as the
// hub sees it, the pairing, and every job with its progress and results.
// Job cards are kept and updated in place, so players and 3D viewers survive
// the refreshes.

const $ = (sel, root = document) => root.querySelector(sel);
const el = (tag, attrs = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
};

window.devsite = { viewers: {}, state: null };
let examples = {};
let threeAvailable = false;

async function getJSON(url, options) {
  const r = await fetch(url, options);
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || `HTTP ${r.status}`);
  return body;
}

// ---- the worker ----

let shown = {};
// Re-renders a panel only when what it shows changed, so that a person's
// clicks and opened details are not undone by the refresh.
function changed(name, value) {
  const key = JSON.stringify(value);
  if (shown[name] === key) return false;
  shown[name] = key;
  return true;
}

function showPairing(p) {
  const { approve_in_ms, ...stable } = p;
  const box = $('#pairing');
  if (!changed('pairing', [stable, approve_in_ms == null ? null : Math.ceil(approve_in_ms / 1000)])) return;
  box.replaceChildren();
  if (p.pending) {
    const left = p.approve_in_ms != null ? ` (approved by itself in ${Math.ceil(p.approve_in_ms / 1000)} s)` : '';
    box.append(el('p', {}, 'Pairing asked with the code ', el('b', { text: p.user_code }), left + ' ',
      el('button', { id: 'approve', onclick: approve, text: 'Approve' })));
  } else if (!p.linked) {
    box.append(el('p', { class: 'empty', text: 'No worker linked yet: run "gavrik-worker-cli link".' }));
  }
}

async function approve() {
  await getJSON('/dev/pairing/approve', { method: 'POST' });
  refresh();
}

function showWorker(w) {
  if (!changed('worker', w)) return;
  const box = $('#worker');
  box.replaceChildren();
  const a = w.announcement;
  if (!a || typeof a !== 'object') {
    box.append(el('p', { class: 'empty', text: 'No worker has announced itself yet.' }));
    return;
  }
  const when = w.announced_ms ? new Date(w.announced_ms).toLocaleTimeString() : '';
  box.append(el('p', {},
    el('span', { class: 'badge ' + (w.online ? 'ok' : 'ko'), text: w.online ? 'online' : 'offline' }), ' ',
    el('span', { class: 'badge ' + (a.ready ? 'ok' : 'ko'), id: 'worker-state', text: a.ready ? 'ready' : (a.reason || 'not ready') }),
    ` last "${w.type}" at ${when}`));
  const gpus = (a.gpus || []).map((g) => g.name).join(', ') || 'none';
  box.append(el('p', {}, `${a.name || '?'} · version ${a.version || '?'} · ${a.os || '?'} · card: ${gpus}`));
  box.append(el('p', {}, `policy ${a.policy} · ${a.max_jobs} job(s) at a time · runs: ${(a.runs || []).join(', ')}`));
  const table = el('table', { class: 'caps' },
    el('tr', {}, el('th', { text: 'capability' }), el('th', { text: 'available' }), el('th', { text: 'lent' }),
      el('th', { text: 'models' })));
  for (const c of a.capabilities || []) {
    table.append(el('tr', {}, el('td', { text: c.id }), el('td', { text: c.available ? 'yes' : 'no' }),
      el('td', { text: c.lent ? 'yes' : 'no' }), el('td', { text: (c.models || []).join(', ') })));
  }
  box.append(table);
  box.append(el('details', {}, el('summary', { text: 'The whole announcement' }),
    el('pre', { class: 'params', text: JSON.stringify(a, null, 2) })));
}

// ---- the form ----

function fillKinds(runs) {
  const select = $('#capability');
  const order = ['text', 'vision', 'textures', 'bg_removal', 'audio', 'objects3d', 'retexture'];
  const rank = (k) => (order.includes(k) ? order.indexOf(k) : order.length);
  const kinds = [...new Set([...Object.keys(examples), ...(runs || [])])].sort((a, b) => rank(a) - rank(b));
  const current = [...select.options].map((o) => o.value).join(',');
  if (current === kinds.join(',')) return;
  const chosen = select.value;
  select.replaceChildren(...kinds.map((k) => el('option', { value: k, text: k })));
  if (kinds.includes(chosen)) select.value = chosen;
  else showExample();
}

function showExample() {
  const ex = examples[$('#capability').value] || {};
  $('#params').value = JSON.stringify(ex, null, 2);
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function submit(event) {
  event.preventDefault();
  const message = $('#form-message');
  message.textContent = '';
  try {
    const capability = $('#capability').value;
    const params = JSON.parse($('#params').value || '{}');
    const file = $('#input-file').files[0];
    if (file && capability === 'vision') {
      params.images = [await readAsBase64(file)];
    } else if (file) {
      const up = await getJSON(`/dev/files?name=${encodeURIComponent(file.name)}`, { method: 'POST', body: file });
      params.input = up.path;
    }
    const job = await getJSON('/dev/jobs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ capability, params, by: $('#by').value }),
    });
    message.textContent = `job #${job.id} submitted`;
    refresh();
  } catch (e) {
    message.textContent = `not submitted: ${e.message}`;
  }
}

// ---- jobs ----

function card(job) {
  const c = el('div', { class: 'job', 'data-id': String(job.id) },
    el('div', { class: 'job-head' },
      el('span', { class: 'title', text: `#${job.id} ${job.capability}` }),
      el('span', { class: 'badge state', text: '' }),
      el('div', { class: 'bar' }, el('div', { style: 'width: 0%' })),
      el('span', { class: 'step', text: '' }),
      el('button', { class: 'open', type: 'button', text: 'open' })),
    el('div', { class: 'job-body' },
      el('pre', { class: 'answer', hidden: '' }),
      el('p', { class: 'error', hidden: '' }),
      el('div', { class: 'results' }),
      el('details', {}, el('summary', { text: 'parameters' }), el('pre', { class: 'params' }))));
  $('.job-head', c).addEventListener('click', () => toggle(c));
  return c;
}

function toggle(c, open) {
  const wanted = open === undefined ? !c.classList.contains('open') : open;
  c.classList.toggle('open', wanted);
  $('.open', c).textContent = wanted ? 'close' : 'open';
  if (wanted) for (const canvas of c.querySelectorAll('canvas.viewer')) startViewer(canvas);
}

function updateCard(c, job) {
  const state = $('.state', c);
  state.textContent = job.state;
  state.className = `badge state state-${job.state}`;
  $('.bar > div', c).style.width = `${job.pct}%`;
  const secs = job.seconds ? ` · ${job.seconds.toFixed(1)} s` : '';
  $('.step', c).textContent = (job.state === 'running' ? `${job.pct}% ${job.step}` : '') + secs;
  const answer = $('.answer', c);
  if (job.text) {
    answer.hidden = false;
    if (answer.textContent !== job.text) answer.textContent = job.text;
  }
  const error = $('.error', c);
  error.hidden = !job.error;
  error.textContent = job.error ? `${job.error}${job.retry ? ' (another worker may retry it)' : ''}` : '';
  $('.params', c).textContent = JSON.stringify(job.params, null, 2);
  const results = $('.results', c);
  if (results.childElementCount !== job.files.length) {
    results.replaceChildren(...job.files.map((f) => resultView(f)));
    if (c.classList.contains('open')) for (const canvas of results.querySelectorAll('canvas.viewer')) startViewer(canvas);
  }
}

function resultView(f) {
  const caption = el('figcaption', {}, el('a', { href: f.url, download: f.name, text: f.name }),
    ` · ${f.type} · ${(f.size / 1024).toFixed(0)} KiB`);
  if (f.type.startsWith('image/')) return el('figure', {}, el('img', { src: f.url, alt: f.name }), caption);
  if (f.type.startsWith('audio/')) return el('figure', {}, el('audio', { controls: '', src: f.url, preload: 'metadata' }), caption);
  if (f.type === 'model/gltf-binary') {
    const canvas = el('canvas', { class: 'viewer', width: '360', height: '360', 'data-src': f.url, 'data-state': 'idle' });
    const fig = el('figure', {}, canvas, caption);
    if (f.thumb_url) fig.append(el('img', { class: 'thumb', src: f.thumb_url, alt: 'preview', width: '96' }));
    return fig;
  }
  return el('figure', {}, caption);
}

async function startViewer(canvas) {
  if (canvas.dataset.state !== 'idle') return;
  canvas.dataset.state = 'loading';
  if (!threeAvailable) {
    canvas.dataset.state = 'error';
    canvas.replaceWith(el('p', { class: 'empty', text: 'three.js is not installed here (run scripts/setup): no 3D view.' }));
    return;
  }
  try {
    const { showModel } = await import('/viewer.js');
    window.devsite.viewers[canvas.dataset.src] = await showModel(canvas, canvas.dataset.src);
    canvas.dataset.state = 'drawn';
  } catch (e) {
    canvas.dataset.state = 'error';
    canvas.title = String(e && e.message || e);
    console.error(e);
  }
}

function showJobs(jobs) {
  const box = $('#jobs');
  if (jobs.length) $('.empty', box)?.remove();
  // Newest first.
  for (const job of jobs) {
    let c = box.querySelector(`.job[data-id="${job.id}"]`);
    if (!c) {
      c = card(job);
      const newer = [...box.querySelectorAll('.job')].find((o) => Number(o.dataset.id) < job.id);
      box.insertBefore(c, newer || null);
    }
    updateCard(c, job);
  }
}

// ---- refresh loop ----

async function refresh() {
  try {
    const s = await getJSON('/dev/state');
    window.devsite.state = s;
    threeAvailable = !!s.three;
    $('#urls').textContent = `site ${s.urls.site} · hub ${s.urls.hub} · ComfyUI ${s.urls.comfyui} · ` +
      `Ollama ${s.urls.ollama} · results in ${s.urls.results}`;
    showPairing(s.pairing);
    showWorker(s.worker);
    fillKinds(s.worker.announcement && s.worker.announcement.runs);
    showJobs(s.jobs);
  } catch (e) {
    $('#urls').textContent = `devsite does not answer: ${e.message}`;
  }
}

async function main() {
  examples = await getJSON('/dev/examples');
  fillKinds([]);
  showExample();
  $('#capability').addEventListener('change', showExample);
  $('#job-form').addEventListener('submit', submit);
  await refresh();
  setInterval(refresh, 700);
  window.devsite.ready = true;
}

main();
