#!/usr/bin/env node
// Renders GLB files in Debian's headless Chromium with three.js and saves a
// screenshot of each (PNG with transparency where nothing was drawn).
//
//   node render.js [--report] SCENE.json [SCENE.json ...]
//
// SCENE.json: {"model": "file.glb", "output": "shot.png", "width": 512,
// "height": 512, "unlit": true, "camera": {...}} (camera as in
// render/page.js; relative paths are taken from the scene file's folder).
// The page and everything it loads come from a loopback server started
// here; any other request is refused and fails the render. Chromium is
// /usr/bin/chromium unless GW_CHROMIUM names another; it runs with a fresh
// profile that is removed afterwards.
//
// Scenes render one after the other in one browser. Prints one JSON line
// {"output", "info"} per scene and exits 0; exits 1 when a page fails, 2
// when the tools are missing or a scene is unusable. With --report, for
// callers that read only standard output, a failure is printed there as
// {"error": text} and the exit status is 0.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const report = process.argv[2] === '--report';
const sceneArgs = process.argv.slice(report ? 3 : 2);

function fail(code, message) {
  console.error(message);
  if (report) console.log(JSON.stringify({ error: message }));
  process.exit(report ? 0 : code);
}

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
  require.resolve('three');
} catch (e) {
  fail(2, 'puppeteer-core or three is not installed: run scripts/setup (npm ci in tools/node)');
}

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json', '.glb': 'model/gltf-binary' };

// Serves `relative` under `folder`, never outside it.
function serveFile(res, folder, relative) {
  const root = path.resolve(folder);
  const full = path.resolve(root, '.' + path.posix.normalize('/' + relative));
  if (!full.startsWith(root + path.sep) || !fs.existsSync(full) || !fs.statSync(full).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(full)] || 'application/octet-stream' });
  fs.createReadStream(full).pipe(res);
}

function startServer(scenes) {
  const pageDir = path.join(__dirname, 'render');
  const threeDir = path.dirname(path.dirname(require.resolve('three')));  // .../three/build/three.cjs -> .../three
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = decodeURIComponent(url.pathname);
    if (p === '/' || p === '/index.html') return serveFile(res, pageDir, 'index.html');
    if (p === '/page.js') return serveFile(res, pageDir, 'page.js');
    const m = /^\/scenes\/(\d+)\/(scene\.json|model\.glb)$/.exec(p);
    const scene = m && scenes[Number(m[1])];
    if (scene && m[2] === 'scene.json') {
      const body = JSON.stringify({ width: scene.width, height: scene.height, unlit: !!scene.unlit, camera: scene.camera });
      return res.writeHead(200, { 'Content-Type': TYPES['.json'] }).end(body);
    }
    if (scene) {
      res.writeHead(200, { 'Content-Type': TYPES['.glb'] });
      return fs.createReadStream(scene.modelPath).pipe(res);
    }
    if (p.startsWith('/three/')) return serveFile(res, threeDir, p.slice('/three/'.length));
    res.writeHead(404).end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function readScene(scenePath) {
  let scene;
  try {
    scene = JSON.parse(fs.readFileSync(scenePath, 'utf8'));
  } catch (e) {
    fail(2, `${scenePath}: unreadable scene: ${e.message}`);
  }
  if (!scene.model || !scene.output || !(scene.width > 0) || !(scene.height > 0) || !scene.camera) {
    fail(2, `${scenePath}: a scene needs model, output, width, height and camera`);
  }
  scene.modelPath = path.resolve(path.dirname(scenePath), scene.model);
  scene.outputPath = path.resolve(path.dirname(scenePath), scene.output);
  if (!fs.existsSync(scene.modelPath)) fail(2, `${scenePath}: no model at ${scene.modelPath}`);
  return scene;
}

async function main() {
  if (sceneArgs.length === 0) fail(2, 'usage: node render.js [--report] SCENE.json [SCENE.json ...]');
  const scenes = sceneArgs.map(readScene);
  const server = await startServer(scenes);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-render-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.GW_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`],
    });
    for (let i = 0; i < scenes.length; i++) {
      const scene = scenes[i];
      const problems = [];
      const page = await browser.newPage();
      await page.setRequestInterception(true);
      page.on('request', (req) => {
        const url = req.url();
        if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) {
          req.continue();
        } else {
          problems.push(`refused request to ${url}`);
          req.abort();
        }
      });
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await page.setViewport({ width: scene.width, height: scene.height, deviceScaleFactor: 1 });
      await page.goto(`${origin}/?scene=${i}`, { waitUntil: 'load', timeout: 60000 });
      await page.waitForFunction(() => window.renderState === 'done' || window.renderState === 'error', { timeout: 60000 });
      const state = await page.evaluate(() => ({ state: window.renderState, error: window.renderError, info: window.renderInfo }));
      if (state.state !== 'done') problems.push(`render failed: ${state.error}`);
      if (problems.length) throw new Error(`${scene.modelPath}: ${problems.join('; ')}`);
      await page.screenshot({
        path: scene.outputPath,
        clip: { x: 0, y: 0, width: scene.width, height: scene.height },
        omitBackground: true,
      });
      console.log(JSON.stringify({ output: scene.outputPath, info: state.info }));
      await page.close();
    }
  } finally {
    if (browser) await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => fail(1, String((e && e.message) || e)));
