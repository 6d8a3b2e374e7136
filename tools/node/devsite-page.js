#!/usr/bin/env node
// Uses the development site's page in Debian's headless Chromium as a person
// would: submits a text job from the form, waits until the page shows it
// done and reads the text it shows; then opens a finished 3D job and saves a
// screenshot of its viewer.
//
//   node devsite-page.js PAGE_URL OUT_DIR GLB_JOB_ID
//
// Prints one JSON line {"text_job", "text_state", "text_shown", "viewer_png",
// "viewer_state"}, or {"error": text}; always exits 0 once it could start,
// for callers that read only standard output. Any request outside PAGE_URL's
// origin is refused and reported as an error: the page must load nothing
// from elsewhere. Chromium is /usr/bin/chromium unless GW_CHROMIUM names
// another; it runs with a fresh profile that is removed afterwards.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

function fail(message) {
  console.log(JSON.stringify({ error: message }));
  process.exit(0);
}

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  fail('puppeteer-core is not installed: run scripts/setup (npm ci in tools/node)');
}

const [pageUrl, outDir, glbJob] = process.argv.slice(2);
if (!pageUrl || !outDir || !glbJob) fail('usage: node devsite-page.js PAGE_URL OUT_DIR GLB_JOB_ID');

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

async function main() {
  const origin = new URL(pageUrl).origin;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'gw-devsite-page-'));
  const problems = [];
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.GW_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`],
    });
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
    await page.setViewport({ width: 1200, height: 900, deviceScaleFactor: 1 });
    await page.goto(pageUrl, { waitUntil: 'load', timeout: 60000 });
    await page.waitForFunction(() => window.devsite && window.devsite.ready, { timeout: 30000 });

    // A text job, from the form.
    await page.select('#capability', 'text');
    await page.waitForFunction(() => JSON.parse(document.querySelector('#params').value).model !== undefined);
    await page.click('#submit');
    await page.waitForFunction(() => /job #\d+ submitted/.test(document.querySelector('#form-message').textContent),
      { timeout: 30000 });
    const textJob = await page.$eval('#form-message', (e) => Number(/#(\d+)/.exec(e.textContent)[1]));
    const card = `.job[data-id="${textJob}"]`;
    await page.waitForSelector(card, { timeout: 30000 });
    await page.waitForFunction((sel) => {
      const s = document.querySelector(`${sel} .state`);
      return s && (s.textContent === 'done' || s.textContent === 'failed');
    }, { timeout: 120000 }, card);
    await page.click(`${card} .open`);
    const text = await page.$eval(card, (c) => ({
      state: c.querySelector('.state').textContent,
      shown: c.querySelector('.answer').innerText,
    }));

    // The finished 3D job, opened: its viewer draws the model.
    const glbCard = `.job[data-id="${glbJob}"]`;
    await page.waitForFunction((sel) => {
      const s = document.querySelector(`${sel} .state`);
      return s && s.textContent === 'done' && document.querySelector(`${sel} canvas.viewer`);
    }, { timeout: 120000 }, glbCard);
    await page.click(`${glbCard} .open`);
    await page.waitForFunction((sel) => {
      const c = document.querySelector(`${sel} canvas.viewer`);
      return c && (c.dataset.state === 'drawn' || c.dataset.state === 'error');
    }, { timeout: 60000 }, glbCard);
    const viewer = await page.$(`${glbCard} canvas.viewer`);
    const viewerState = await viewer.evaluate((c) => c.dataset.state + (c.title ? `: ${c.title}` : ''));
    const viewerPng = path.join(outDir, 'viewer.png');
    await viewer.screenshot({ path: viewerPng });
    if (problems.length) fail(problems.join('; '));
    console.log(JSON.stringify({
      text_job: textJob, text_state: text.state, text_shown: text.shown, viewer_png: viewerPng,
      viewer_state: viewerState,
    }));
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => fail(String((e && e.message) || e)));
