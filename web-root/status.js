// Live status: every 2 seconds the page asks /status.json and updates the writers, the waiting
// jobs and the counters in place. Texts from the server are only ever set as text, never as
// markup. Without JavaScript the page refreshes itself (the <noscript> refresh in its head).
'use strict';

(function () {
  const interval = 2000;
  const words = () => document.getElementById('words').dataset;

  function duration(seconds) {
    if (seconds === null || seconds === undefined || seconds < 0) return '';
    const two = (n) => String(n).padStart(2, '0');
    const h = Math.floor(seconds / 3600);
    const m = Math.floor(seconds / 60) % 60;
    const s = seconds % 60;
    return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
  }

  function setText(cell, text) {
    if (cell && cell.textContent !== text) cell.textContent = text;
  }

  function bar(cell, percent) {
    let fill = cell.querySelector('div.fill');
    if (!fill) {
      cell.textContent = '';
      const outer = document.createElement('div');
      outer.className = 'bar';
      outer.setAttribute('role', 'progressbar');
      outer.setAttribute('aria-valuemin', '0');
      outer.setAttribute('aria-valuemax', '100');
      fill = document.createElement('div');
      fill.className = 'fill';
      outer.appendChild(fill);
      const pct = document.createElement('span');
      pct.className = 'pct';
      cell.appendChild(outer);
      cell.appendChild(pct);
    }
    fill.style.width = `${percent}%`;
    fill.parentNode.setAttribute('aria-valuenow', String(percent));
    setText(cell.querySelector('span.pct'), `${percent}%`);
  }

  function stateText(writer) {
    const text = words()[writer.state] || writer.state;
    if (writer.state === 'reserved' && writer.owner) {
      return `${text} ${writer.owner.user}@${writer.owner.peer}`;
    }
    return text;
  }

  function updateWriter(writer) {
    const row = document.getElementById(`writer-${writer.number}`);
    if (!row) return false;
    row.className = writer.state;
    const cell = (name) => row.querySelector(`td.${name}`);
    setText(cell('state'), stateText(writer));
    const busy = writer.percent !== null;
    if (busy) {
      bar(cell('progress'), writer.percent);
    } else {
      setText(cell('progress'), '');
    }
    setText(cell('speed'), writer.speedKBps !== null ? `${writer.speedKBps} KB/s` : '');
    const left = busy ? writer.secondsLeft : writer.reservedSecondsLeft;
    setText(cell('left'), duration(left));
    setText(cell('fifo'), writer.fifo !== null
      ? `${writer.fifo}% (${words().lowest} ${writer.lowestFifo}%)` : '');
    let job = '';
    if (writer.jobId !== null) {
      job = `#${writer.jobId}`;
      if (writer.owner) job += ` ${writer.owner.user}@${writer.owner.peer}`;
    }
    setText(cell('job'), job);
    return true;
  }

  function updateQueues(status) {
    const body = document.querySelector('#queues tbody');
    if (!body) return;
    const rows = [];
    for (const writer of status.writers) {
      for (const job of writer.queue) {
        const values = [String(writer.number), String(job.rank),
          job.peer ? `${job.user}@${job.peer}` : job.user, job.wants, duration(job.waitingSeconds)];
        const names = ['no', 'rank', 'user', 'wants', 'waiting'];
        const row = document.createElement('tr');
        values.forEach((value, i) => {
          const td = document.createElement('td');
          td.className = names[i];
          td.textContent = value;
          row.appendChild(td);
        });
        rows.push(row);
      }
    }
    if (rows.length === 0) {
      const row = document.createElement('tr');
      row.className = 'empty';
      const td = document.createElement('td');
      td.colSpan = 5;
      td.textContent = words().nojob;
      row.appendChild(td);
      rows.push(row);
    }
    body.replaceChildren(...rows);
  }

  // The first word of a cell is its number ("12 MB", "3 projects").
  function setNumber(table, row, column, value) {
    const t = document.getElementById(table);
    if (!t || value === null || !t.rows[row] || !t.rows[row].cells[column]) return;
    const cell = t.rows[row].cells[column];
    setText(cell, cell.textContent.replace(/^\S+/, String(value)));
  }

  function update(status) {
    let complete = true;
    for (const writer of status.writers) complete = updateWriter(writer) && complete;
    updateQueues(status);
    setNumber('connections', 1, 1, status.connections.open);
    setNumber('connections', 2, 1, status.store.openSessions);
    setNumber('store', 1, 0, status.store.sessions);
    setNumber('store', 2, 0, status.store.usedMB);
    const stamp = new Date(status.time * 1000);
    const two = (n) => String(n).padStart(2, '0');
    setText(document.getElementById('updated'),
      `${stamp.getFullYear()}-${two(stamp.getMonth() + 1)}-${two(stamp.getDate())} ` +
      `${two(stamp.getHours())}:${two(stamp.getMinutes())}:${two(stamp.getSeconds())}`);
    // A writer the page does not know (a reload of the configuration): the whole page anew.
    if (!complete) window.location.reload();
  }

  async function poll() {
    const offline = document.getElementById('offline');
    try {
      const response = await fetch('/status.json', { cache: 'no-store' });
      if (!response.ok) throw new Error(String(response.status));
      update(await response.json());
      offline.hidden = true;
    } catch (e) {
      offline.textContent = words().offline;
      offline.hidden = false;
    }
    window.setTimeout(poll, interval);
  }

  document.addEventListener('DOMContentLoaded', () => window.setTimeout(poll, interval));
})();
