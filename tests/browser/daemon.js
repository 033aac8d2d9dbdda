// Runs the real server (build/bin/RIZedezuv --fg) for the browser tests in a private temporary
// tree: configuration, spool, log, projects, export and web root (a copy of web-root/) of its
// own, simulated drives with their own state directory, and a free loopback port. The only
// outside input is what the daemon writes to its log and standard output; a daemon that does
// not come up in time, or ends early, fails start() with its output in the message.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const repository = path.resolve(__dirname, '..', '..');
const binDir = process.env.RIZ_BIN_DIR
  ? path.resolve(process.env.RIZ_BIN_DIR)
  : path.join(repository, 'build', 'bin');

// A port nobody listens on right now (the kernel's choice for an ephemeral bind).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function currentUserAndGroup() {
  const user = os.userInfo().username;
  const group = execFileSync('id', ['-gn'], { encoding: 'utf8' }).trim();
  return { user, group };
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class Daemon {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'riz-browser-'));
    this.dirs = {};
    for (const name of ['etc', 'spool', 'log', 'projects', 'export', 'run', 'tools', 'sim']) {
      this.dirs[name] = path.join(this.root, name);
      fs.mkdirSync(this.dirs[name]);
    }
    this.dirs.http = path.join(this.root, 'http');
    fs.cpSync(path.join(repository, 'web-root'), this.dirs.http, { recursive: true });
    // The internal tool directory of a simulated installation: the image builder and the disc
    // reader go through the simulated drives' shims.
    for (const tool of ['mkisofs', 'readcd'])
      fs.symlinkSync(path.join(binDir, `${tool}-dummy`), path.join(this.dirs.tools, tool));
    this.configFile = path.join(this.dirs.etc, 'config');
    this.passwordFile = path.join(this.dirs.etc, 'password');
    this.stdout = '';
    this.stderr = '';
    this.child = null;
    this.exited = null;
  }

  environment() {
    return {
      PATH: `${this.dirs.tools}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin`,
      HOME: this.root,
      LANG: 'C',
      CONFIGDIR: this.dirs.etc,
      SPOOLDIR: this.dirs.spool,
      LOGDIR: this.dirs.log,
      PROJECTSDIR: this.dirs.projects,
      HTTPDIR: this.dirs.http,
      EXPORTDIR: this.dirs.export,
      pidFile: path.join(this.dirs.run, 'RIZedezuv.pid'),
      BINDIR: binDir,
      TOOLSDIR: this.dirs.tools,
      SIMDRIVE_STATE: this.dirs.sim,
      // Simulated waits (grace time, fixation) pass at once; the writing rate comes from the
      // drives' settings file, so simdrive-ctl speed can slow a burn down.
      SIMDRIVE_TICK: '0',
      ...(process.env.TZ ? { TZ: process.env.TZ } : {}),
    };
  }

  // Runs simdrive-ctl on this tree's simulated drives; returns its standard output.
  simdrive(...args) {
    return execFileSync(path.join(binDir, 'simdrive-ctl'), args, {
      env: this.environment(),
      encoding: 'utf8',
    });
  }

  writeConfiguration(port, extraLines = []) {
    this.port = port;
    const main = [
      '# Written by the browser test',
      `portNo = ${port}`,
      'logLevel = 5',
      'simulation = on',
      'verify = 0',
      'ejectOnReservation = off',
      'ejectOnDone = off',
      ...extraLines,
    ];
    fs.writeFileSync(this.configFile, main.join('\n') + '\n', { mode: 0o600 });
    const { user, group } = currentUserAndGroup();
    fs.writeFileSync(`${this.configFile}-root`, `user = ${user}\ngroup = ${group}\n`, {
      mode: 0o600,
    });
    fs.writeFileSync(
      path.join(this.dirs.etc, 'mime.types'),
      'text/html html htm\ntext/plain txt\ntext/css css\nimage/png png\n',
    );
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dirs.log, 'log'), 'utf8');
    } catch {
      return '';
    }
  }

  // Starts the daemon and waits until it listens on its port.
  async start(extraConfigLines = [], timeoutMs = 30000) {
    this.writeConfiguration(await freePort(), extraConfigLines);
    const daemonPath = path.join(binDir, 'RIZedezuv');
    this.child = spawn(daemonPath, ['--fg'], {
      cwd: this.root,
      env: this.environment(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout.setEncoding('utf8').on('data', (text) => (this.stdout += text));
    this.child.stderr.setEncoding('utf8').on('data', (text) => (this.stderr += text));
    this.child.on('exit', (code, signal) => (this.exited = { code, signal }));
    this.child.on('error', (error) => (this.exited = { code: null, signal: null, error }));

    const ready = `listening on port ${this.port}`;
    const deadline = Date.now() + timeoutMs;
    while (!this.log().includes(ready) && !this.stdout.includes(ready)) {
      if (this.exited || Date.now() > deadline) {
        throw new Error(
          `the daemon did not come up (${JSON.stringify(this.exited)})\n` +
            `stdout: ${this.stdout}\nstderr: ${this.stderr}\nlog: ${this.log()}`,
        );
      }
      await sleep(20);
    }
  }

  // The editor password that a first start creates and shows once on standard output.
  announcedPassword() {
    const match = /The password of the configuration pages is (\S+) \(stored in /.exec(this.stdout);
    return match ? match[1] : null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // SIGTERM; resolves with the exit code (the daemon ends with 0), -1 when it ended by a signal
  // or had to be killed, null when it was never started.
  async stop(timeoutMs = 20000) {
    if (!this.child) return null;
    if (!this.exited) {
      const ended = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      let timer;
      const late = new Promise((resolve) => (timer = setTimeout(resolve, timeoutMs, 'timeout')));
      const outcome = await Promise.race([ended, late]);
      clearTimeout(timer);
      if (outcome === 'timeout') {
        this.child.kill('SIGKILL');
        await ended;
        return -1;
      }
    }
    return this.exited.code ?? -1;
  }

  remove() {
    if (!process.env.RIZ_KEEP_TREE) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

module.exports = { Daemon, binDir, repository };
