// A small client of the command protocol for the browser tests: opens a plain connection with
// "TUKP", sends command lines and raw bytes, and reads status lines up to the final "OK"/"ERR"
// reply. Reads time out so a broken server fails the test instead of hanging it.
'use strict';

const net = require('node:net');

class CommandClient {
  constructor(port) {
    this.port = port;
    this.buffer = '';
    this.ended = false;
    this.waiters = [];
  }

  connect() {
    return new Promise((resolve, reject) => {
      this.socket = net.createConnection({ host: '127.0.0.1', port: this.port }, resolve);
      this.socket.once('error', reject);
      this.socket.setEncoding('latin1');
      this.socket.on('data', (text) => {
        this.buffer += text;
        this.wake();
      });
      this.socket.on('close', () => {
        this.ended = true;
        this.wake();
      });
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter();
  }

  send(bytes) {
    this.socket.write(bytes, 'latin1');
  }

  async readLine(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const end = this.buffer.indexOf('\n');
      if (end >= 0) {
        const line = this.buffer.slice(0, end);
        this.buffer = this.buffer.slice(end + 1);
        return line;
      }
      const left = deadline - Date.now();
      if (this.ended || left <= 0) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // The lines up to and including the final reply; ends early with what came on a time-out.
  async readUntilFinal(timeoutMs = 15000) {
    const lines = [];
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const line = await this.readLine(deadline - Date.now());
      if (line === null) return lines;
      lines.push(line);
      if (line.startsWith('OK ') || line.startsWith('ERR ')) return lines;
    }
  }

  async command(text, timeoutMs) {
    this.send(`${text}\n`);
    return this.readUntilFinal(timeoutMs);
  }

  // Opens the connection and reads the greeting; the last line is "OK connected" when served.
  async open() {
    await this.connect();
    return this.command('TUKP');
  }

  close() {
    if (this.socket) this.socket.destroy();
  }
}

module.exports = { CommandClient };
