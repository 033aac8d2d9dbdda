// The web pages in a real browser: headless Chromium (the Debian package, never a downloaded
// build) driven through playwright-core against the real daemon on simulated writers. The
// status page is loaded while a slowed-down simulated burn runs and must show the writer busy;
// the configuration page is submitted with a wrong and then with the right password, and the
// result page and the configuration file must show the change. Screenshots of both pages go to
// build/browser-artefacts/.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const { Daemon, repository } = require('./daemon');
const { CommandClient } = require('./command-client');

const artefacts = path.join(repository, 'build', 'browser-artefacts');

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH (scripts/browser-test installs it)');
  }
}

// A fresh, empty profile per run; the sandbox is only given up when running as root, where
// Chromium refuses to start with it.
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'riz-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1000, height: 800 },
  });
  return { context, profile };
}

async function screenshot(page, name) {
  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, name), fullPage: true });
}

// The text of the table right after the heading with the given text.
function tableAfterHeading(page, heading) {
  return page.locator(`xpath=//h2[normalize-space(.)="${heading}"]/following::table[1]`);
}

// Bytes that differ from sector to sector, so the image is not all zeroes.
function pattern(size) {
  const bytes = Buffer.alloc(size);
  let value = 12345;
  for (let i = 0; i < size; i++) {
    value = (value * 1103515245 + 12345) >>> 0;
    bytes[i] = value >>> 16;
  }
  return bytes;
}

// The final reply of a command must be `wanted`; the message shows every line it got.
function assertFinal(lines, wanted) {
  assert.equal(lines.at(-1), wanted, lines.join('\n'));
}

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  if (browser) {
    await browser.context.close();
    fs.rmSync(browser.profile, { recursive: true, force: true });
  }
});

describe('status page', () => {
  const daemon = new Daemon();
  let client;

  before(async () => {
    daemon.simdrive('init');
    // 1x writing speed in real time: half a megabyte takes a few seconds.
    daemon.simdrive('speed', '1', '1');
    await daemon.start();
  });

  after(async () => {
    if (client) client.close();
    const status = await daemon.stop();
    const stderr = daemon.stderr;
    daemon.remove();
    if (status !== null) assert.equal(status, 0, `the daemon did not end cleanly: ${stderr}`);
  });

  test('shows the writer busy during a burn and free with the job counted after it', async () => {
    client = new CommandClient(daemon.port);
    const greeting = await client.open();
    assertFinal(greeting, 'OK connected');
    // Protocol 4: words escape blanks as "%20".
    assertFinal(await client.command('setProtocol 4'), 'OK ');
    assertFinal(await client.command('newSession'), 'OK ');
    const data = pattern(450000);
    client.send(`putFile slow.bin ${data.length} 644 1200000000\n`);
    client.send(data.toString('latin1'));
    assertFinal(await client.readUntilFinal(), 'OK file stored');
    // The CD writer, so that the DVD drive stays out of the job.
    assertFinal(await client.command('setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201.'), 'OK ');
    client.send('burnSession\n');
    let finished = false;
    const burn = client.readUntilFinal(120000).then((lines) => {
      finished = true;
      return lines;
    });

    const page = await browser.context.newPage();
    const writers = tableAfterHeading(page, 'Writers');
    const busyState = /writing \(cdrecord\)|creating image \(mkisofs\)|fixating/;
    let busy = '';
    for (let attempt = 0; attempt < 300 && !finished && !busyState.test(busy); attempt++) {
      const response = await page.goto(`${daemon.url}/status.html`);
      assert.equal(response.status(), 200);
      busy = await writers.innerText();
      if (!busyState.test(busy)) await page.waitForTimeout(100);
    }
    if (!busyState.test(busy)) {
      client.close();
      assert.fail(`the writer never showed busy: ${busy}\nclient: ${(await burn).join('\n')}`);
    }
    const cdRow = writers.locator('tr', { hasText: 'SIMDRIVE CD-RW' });
    const state = await cdRow.innerText();
    assert.match(state, busyState, busy);
    assert.match(state, /\d+%/, state);
    // The connection with its open session is shown too.
    assert.match(await tableAfterHeading(page, 'Connections').innerText(), /Connections\s+1\s/);
    await screenshot(page, 'status.png');

    const reply = await burn;
    assertFinal(reply, 'OK cdrecord success');
    await page.goto(`${daemon.url}/status.html`);
    assert.match(await cdRow.innerText(), /free/);
    const history = await tableAfterHeading(page, 'Last jobs').innerText();
    assert.match(history, /OK/, history);
    assert.match(await tableAfterHeading(page, 'Statistics').innerText(), /Sessions\s+1\s+1/);
    await page.close();
  });
});

describe('live status page', () => {
  const daemon = new Daemon();
  const clients = [];

  before(async () => {
    daemon.simdrive('init');
    // 1x writing speed in real time: two megabytes take about 14 seconds on a CD, in either
    // writer.
    daemon.simdrive('speed', '1', '1');
    daemon.simdrive('insert', '1', 'CD-R');
    await daemon.start();
  });

  after(async () => {
    for (const client of clients) client.close();
    const status = await daemon.stop();
    const stderr = daemon.stderr;
    daemon.remove();
    if (status !== null) assert.equal(status, 0, `the daemon did not end cleanly: ${stderr}`);
  });

  // A client with an open session holding one file, ready to burn.
  async function clientWithFile(size) {
    const client = new CommandClient(daemon.port);
    clients.push(client);
    assertFinal(await client.open(), 'OK connected');
    assertFinal(await client.command('setProtocol 4'), 'OK ');
    assertFinal(await client.command('newSession'), 'OK ');
    const data = pattern(size);
    client.send(`putFile live.bin ${data.length} 644 1200000000\n`);
    client.send(data.toString('latin1'));
    assertFinal(await client.readUntilFinal(), 'OK file stored');
    return client;
  }

  test('bars move without a reload and the waiting job is shown, on a desktop and a phone',
    async () => {
      const cdWriter = 'setWriter 1%20SIMDRIVE%20CD-RW%20SC-5224%201.';
      const first = await clientWithFile(2 << 20);
      const second = await clientWithFile(2 << 20);
      const third = await clientWithFile(1 << 20);
      assertFinal(await first.command(cdWriter), 'OK ');
      first.send('burnSession\n');
      const burns = [first.readUntilFinal(180000)];

      const page = await browser.context.newPage();
      await page.goto(`${daemon.url}/status.html`);
      const barOf = (n) => `#writer-${n} div.bar`;
      // The page updates itself: no reload from here on.
      await page.waitForSelector(barOf(1), { timeout: 60000 });
      second.send('burnSession\n');  // any writer: the CD writer is taken, so the other one
      burns.push(second.readUntilFinal(180000));
      await page.waitForSelector(barOf(2), { timeout: 60000 });
      assertFinal(await third.command(cdWriter), 'OK ');
      third.send('burnSession\n');
      burns.push(third.readUntilFinal(180000));
      await page.waitForSelector('#queues td.wants', { timeout: 30000 });
      assert.match(await page.locator('#queues tbody').innerText(), /SIMDRIVE CD-RW/);

      const percent = async () => Number(await page.getAttribute(barOf(1), 'aria-valuenow'));
      const before = await percent();
      await page.waitForFunction(
        ([selector, was]) => Number(document.querySelector(selector)
          .getAttribute('aria-valuenow')) > was, [barOf(1), before], { timeout: 60000 });
      assert.ok(await percent() > before);
      for (const n of [1, 2]) {
        assert.match(await page.locator(`#writer-${n} td.state`).innerText(), /writing|fixating/);
      }
      await screenshot(page, 'status-busy.png');
      await page.setViewportSize({ width: 390, height: 844 });
      await screenshot(page, 'status-phone.png');
      // On a phone the page fits its width but for the tables' own scrolling.
      const overflow = await page.evaluate(
        () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the phone`);

      daemon.simdrive('speed', '0');
      for (const burn of burns) assertFinal(await burn, 'OK cdrecord success');
      await page.waitForSelector('#queues tr.empty', { timeout: 30000 });
      await page.close();
    });
});

describe('configuration page', () => {
  const daemon = new Daemon();

  before(async () => {
    daemon.simdrive('init');
    await daemon.start(['maxOpenSessions = 4']);
  });

  after(async () => {
    const status = await daemon.stop();
    const stderr = daemon.stderr;
    daemon.remove();
    if (status !== null) assert.equal(status, 0, `the daemon did not end cleanly: ${stderr}`);
  });

  test('a wrong password changes nothing, the right one saves the change', async () => {
    const password = daemon.announcedPassword();
    assert.ok(password, `no password on the first start's output: ${daemon.stdout}`);
    assert.ok(!fs.readFileSync(daemon.passwordFile, 'utf8').includes(password),
      'the password file holds the password in the clear');
    const before = fs.readFileSync(daemon.configFile, 'utf8');

    const page = await browser.context.newPage();
    const form = `${daemon.url}/config/general.html`;
    assert.equal((await page.goto(form)).status(), 200);
    assert.equal(await page.inputValue('input[name="maxOpenSessions"]'), '4');
    await page.fill('input[name="maxOpenSessions"]', '7');
    await page.fill('input[name="password"]', `${password}x`);
    await Promise.all([page.waitForNavigation(), page.click('input[type="submit"]')]);
    assert.match(await page.locator('.writeBox').innerText(), /Invalid password/);
    assert.equal(fs.readFileSync(daemon.configFile, 'utf8'), before);

    await page.goto(form);
    await page.fill('input[name="maxOpenSessions"]', '7');
    await page.uncheck('input[type="checkbox"][name="showUsers"]');
    await page.fill('input[name="password"]', password);
    const [response] = await Promise.all([
      page.waitForNavigation(),
      page.click('input[type="submit"]'),
    ]);
    assert.equal(response.status(), 200);
    assert.equal(response.request().method(), 'POST');
    assert.equal(await page.locator('.writeBox font[color="#008000"]').innerText(), 'OK');
    // No command connection is open, so the saved file is in force at once.
    assert.equal(await page.inputValue('input[name="maxOpenSessions"]'), '7');
    assert.equal(await page.isChecked('input[type="checkbox"][name="showUsers"]'), false);
    await screenshot(page, 'config.png');

    const saved = fs.readFileSync(daemon.configFile, 'utf8');
    assert.match(saved, /^maxOpenSessions=7$/m, saved);
    assert.match(saved, /^showUsers=off$/m, saved);
    assert.doesNotMatch(saved, /maxOpenSessions\s*=\s*4/, saved);
    assert.ok(!saved.includes(password), 'the password went into the configuration file');
    await page.close();
  });
});
