#!/usr/bin/env node
// The streaming client a user would write instead of linking the library: Node.js with the `ws`
// package. Same protocol (token over wss, START, binary pieces of --piece-ms, 100 ms by default,
// END), same pacing and the same metrics as rasr-load, one table and one JSON line on stdout.
//
//   rasr_peer.js -n STREAMS -d SECONDS --service-host wss://127.0.0.1:PORT[,...] --ca CA.pem
//                [--fast] [--wav FILE] [--user U] [--domain D] [--project P] [--ramp-ms MS]
//                [--piece-ms MS]
//
// The account password comes from RASR_BENCH_PASSWORD. The server certificate is verified
// against --ca, host name included.
'use strict';

const fs = require('fs');
const https = require('https');
const zlib = require('zlib');
const WebSocket = require('ws');

const DEFAULT_WAV = '/usr/share/pocketsphinx/test/data/librivox/' +
    'sense_and_sensibility_01_austen_64kb-0870.wav';
const BYTES_PER_MS = 32;  // 16 kHz 16-bit mono: 3200 bytes per 100 ms piece
const MS = 1000000n;

function parseArgs(argv) {
  const a = {
    n: 10, d: 10, fast: false, wav: DEFAULT_WAV, serviceHost: '', ca: '', user: 'bench',
    domain: 'bench-domain', project: 'bench', rampMs: -1, label: 'node-ws', pieceMs: 100,
  };
  for (let i = 2; i < argv.length; ++i) {
    const k = argv[i];
    const v = () => argv[++i];
    if (k === '-n') a.n = parseInt(v(), 10);
    else if (k === '-d') a.d = parseFloat(v());
    else if (k === '--fast') a.fast = true;
    else if (k === '--wav') a.wav = v();
    else if (k === '--service-host') a.serviceHost = v();
    else if (k === '--ca') a.ca = v();
    else if (k === '--user') a.user = v();
    else if (k === '--domain') a.domain = v();
    else if (k === '--project') a.project = v();
    else if (k === '--ramp-ms') a.rampMs = parseInt(v(), 10);
    else if (k === '--label') a.label = v();
    else if (k === '--piece-ms') a.pieceMs = parseInt(v(), 10);
    else throw new Error('unknown argument ' + k);
  }
  if (!(a.n >= 1) || !(a.d > 0 && a.d <= 59) || !a.serviceHost || !a.ca) {
    throw new Error('need -n >= 1, 0 < -d <= 59, --service-host and --ca');
  }
  if (!(a.pieceMs >= 10 && a.pieceMs <= 1000)) {
    throw new Error('--piece-ms ' + a.pieceMs + ' is outside 10..1000');
  }
  return a;
}

const now = () => process.hrtime.bigint();  // CLOCK_MONOTONIC, ns

// zlib.crc32 exists from Node 20.15 / 22.2; older Nodes (Debian 12 ships 18) get the same CRC-32
// from a table.
const crc32 = zlib.crc32 || (() => {
  const table = new Int32Array(256);
  for (let i = 0; i < 256; ++i) {
    let c = i;
    for (let k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320 ^ (c >>> 1)) : (c >>> 1);
    table[i] = c;
  }
  return (buf, crc = 0) => {
    let c = ~crc;
    for (let i = 0; i < buf.length; ++i) c = table[(c ^ buf[i]) & 0xFF] ^ (c >>> 8);
    return (~c) >>> 0;
  };
})();

function loadWav(path) {
  const f = fs.readFileSync(path);
  if (f.toString('ascii', 0, 4) !== 'RIFF' || f.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(path + ' is not a RIFF/WAVE file');
  }
  let pos = 12;
  let fmt = null;
  while (pos + 8 <= f.length) {
    const id = f.toString('ascii', pos, pos + 4);
    const size = f.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ') {
      fmt = {channels: f.readUInt16LE(body + 2), rate: f.readUInt32LE(body + 4),
             bits: f.readUInt16LE(body + 14)};
    } else if (id === 'data') {
      if (!fmt || fmt.channels !== 1 || fmt.rate !== 16000 || fmt.bits !== 16) {
        throw new Error(path + ' is not 16 kHz mono 16-bit PCM');
      }
      return f.subarray(body, Math.min(f.length, body + size));
    }
    pos = body + size + (size & 1);
  }
  throw new Error(path + ' has no data chunk');
}

function getToken(host, ca, user, password, domain, project) {
  const body = JSON.stringify({auth: {
    identity: {methods: ['password'],
               password: {user: {name: user, password, domain: {name: domain}}}},
    scope: {project: {name: project}}}});
  const url = new URL('https://' + host.split('//')[1] + '/v3/auth/tokens');
  return new Promise((resolve, reject) => {
    const req = https.request(url, {method: 'POST', ca,
                                    headers: {'Content-Type': 'application/json'}}, (res) => {
      res.resume();
      res.on('end', () => {
        const t = res.headers['x-subject-token'];
        if (res.statusCode === 201 && t) resolve(t);
        else reject(new Error('token request answered ' + res.statusCode));
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function summarize(values) {
  if (values.length === 0) return {p50: 0, p99: 0, max: 0, samples: 0};
  const v = Float64Array.from(values).sort();
  const rank = (q) => v[Math.min(Math.max(1, Math.ceil(q * v.length)), v.length) - 1];
  return {p50: rank(0.5), p99: rank(0.99), max: v[v.length - 1], samples: v.length};
}

function currentRssKb() {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? parseInt(m[1], 10) : 0;
}

// CPU seconds and the context switches of the whole process (getrusage, every thread).
const usage = () => {
  const u = process.resourceUsage();
  return {cpu: (u.userCPUTime + u.systemCPUTime) / 1e6, vol: u.voluntaryContextSwitches,
          invol: u.involuntaryContextSwitches};
};

function allowedCpus() {
  const m = /Cpus_allowed_list:\s+(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? m[1] : '?';
}

const PROBE = /(INTER|FINAL) bytes=(\d+) crc32=([0-9a-f]{8})/g;

function check(s, text) {
  for (const m of text.matchAll(PROBE)) {
    const n = parseInt(m[2], 10);
    const crc = parseInt(m[3], 16);
    if (m[1] === 'FINAL') {
      s.final = [n, crc];
      continue;
    }
    while (s.markAt < s.marks.length && s.marks[s.markAt][0] < n) ++s.markAt;
    const mark = s.marks[s.markAt];
    if (mark && mark[0] === n && mark[1] === crc) ++s.interimOk;
    else ++s.interimBad;
  }
}

const sleepUntil = (t) => new Promise((resolve) => {
  const ms = Number(t - now()) / 1e6;
  if (ms > 0) setTimeout(resolve, ms);
  else setImmediate(resolve);
});

function runStream(s, a, uri, token, ca, audio, pieces, t0, rampMs, config) {
  return new Promise((resolve) => {
    let endTimer = null;
    const done = (problem) => {
      if (s.finished) return;
      s.finished = true;
      if (problem && !s.problem) s.problem = problem;
      if (endTimer) clearTimeout(endTimer);
      resolve();
    };
    sleepUntil(t0 + BigInt(Math.floor(rampMs * s.index / a.n)) * MS).then(() => {
      s.tStart = now();
      const ws = new WebSocket(uri, {ca, headers: {'X-Auth-Token': token},
                                     perMessageDeflate: false, handshakeTimeout: 60000,
                                     maxPayload: 1 << 20});
      ws.on('error', (e) => done(String(e && e.message || e)));
      ws.on('close', () => done(s.tEndRecv ? '' : 'closed before the END reply'));
      ws.on('message', (data, isBinary) => {
        ++s.replies;
        const reply = JSON.parse(data.toString('utf8'));
        const kind = reply.resp_type;
        if (kind === 'RESULT') {
          let text = '';
          for (const seg of reply.segments || []) {
            text += (seg.is_final ? 'FINAL ' : 'INTER ') + seg.result.text;
          }
          const t = now();
          if (reply.send_mono_ns) s.latencyMs.push(Number(t - BigInt(reply.send_mono_ns)) / 1e6);
          else ++s.unstamped;
          check(s, text);
        } else if (kind === 'END') {
          s.tEndRecv = now();
          ws.close(1000);
          done('');
        } else if (kind === 'ERROR') {
          ws.close(1000);
          done('ERROR ' + reply.error_code + ' ' + reply.error_msg);
        }
      });
      ws.on('open', async () => {
        s.tOpen = now();
        const step = BigInt(a.pieceMs) * MS;
        const pieceBytes = a.pieceMs * BYTES_PER_MS;
        const firstDue = s.tOpen + step;
        for (let k = 0; k < pieces && !s.finished; ++k) {
          if (!a.fast) await sleepUntil(firstDue + BigInt(k) * step);
          else if (k === 0) await sleepUntil(firstDue);
          if (s.finished) break;
          if (k === 0) ws.send('{"command":"START", "config": ' + config + ' }');
          const piece = audio.subarray(k * pieceBytes, (k + 1) * pieceBytes);
          s.sentBytes += piece.length;
          s.sentCrc = crc32(piece, s.sentCrc);
          s.marks.push([s.sentBytes, s.sentCrc]);
          ++s.pieces;
          ws.send(piece, {binary: true});
          // Flat out still lets replies in between pieces, as an event loop must.
          if (a.fast && (k & 15) === 15) await new Promise((r) => setImmediate(r));
        }
        if (s.finished) return;
        s.tEndSent = now();
        ws.send('{"command": "END", "cancel": false}');
        endTimer = setTimeout(() => { ws.terminate(); done('no END reply in time'); }, 30000);
      });
    });
  });
}

async function main() {
  const a = parseArgs(process.argv);
  const password = process.env.RASR_BENCH_PASSWORD;
  if (!password) throw new Error('RASR_BENCH_PASSWORD is not set');
  const pcm = loadWav(a.wav);
  const pieces = Math.max(1, Math.round(a.d * 1000 / a.pieceMs));
  const audio = Buffer.alloc(pieces * a.pieceMs * BYTES_PER_MS);
  for (let off = 0; off < audio.length; off += pcm.length) pcm.copy(audio, off);
  const ca = fs.readFileSync(a.ca);
  const hosts = a.serviceHost.split(',').filter((h) => h);
  const tokens = [];
  for (const h of hosts) tokens.push(await getToken(h, ca, a.user, password, a.domain, a.project));
  const rampMs = a.rampMs >= 0 ? a.rampMs : (a.n > 1 ? 2000 : 0);
  const config = JSON.stringify({audio_format: 'pcm16k16bit', property: 'general', add_punc: 'no',
                                 vad_head: 10000, vad_tail: 500,
                                 max_seconds: Math.min(60, Math.floor(a.d) + 2),
                                 interim_results: 'yes'});
  const streams = [];
  for (let i = 0; i < a.n; ++i) {
    streams.push({index: i, tStart: 0n, tOpen: 0n, tEndSent: 0n, tEndRecv: 0n, marks: [],
                  markAt: 0, sentBytes: 0, sentCrc: 0, pieces: 0, replies: 0, final: null,
                  interimOk: 0,
                  interimBad: 0, unstamped: 0, latencyMs: [], problem: '', finished: false});
  }
  const baselineKb = currentRssKb();
  const u0 = usage();
  const t0 = now();
  await Promise.all(streams.map((s) => runStream(
      s, a, hosts[s.index % hosts.length] + '/v1/' + a.project + '/rasr/short-stream',
      tokens[s.index % hosts.length], ca, audio, pieces, t0, rampMs, config)));
  const wall = Number(now() - t0) / 1e9;
  const u1 = usage();
  const used = {cpu: u1.cpu - u0.cpu, vol: u1.vol - u0.vol, invol: u1.invol - u0.invol};
  const peakKb = process.resourceUsage().maxRSS;
  report(a, streams, pieces, used, baselineKb, peakKb, wall, hosts.length);
}

function report(a, streams, pieces, used, baselineKb, peakKb, wall, emulators) {
  const {cpu, vol, invol} = used;
  const pieceBytes = a.pieceMs * BYTES_PER_MS;
  const latency = [];
  const connect = [];
  const end = [];
  let ok = 0, failed = 0, frames = 0, sent = 0, dropped = 0, ooo = 0, noFinal = 0;
  let iOk = 0, iBad = 0, unstamped = 0, replies = 0, first = '';
  for (const s of streams) {
    frames += s.pieces;
    replies += s.replies;
    sent += s.sentBytes;
    iOk += s.interimOk;
    iBad += s.interimBad;
    unstamped += s.unstamped;
    for (const v of s.latencyMs) latency.push(v);
    if (s.tOpen) connect.push(Number(s.tOpen - s.tStart) / 1e6);
    if (s.problem) {
      ++failed;
      if (!first) first = 'stream ' + s.index + ': ' + s.problem;
    } else {
      ++ok;
      if (s.tEndRecv && s.tEndSent) end.push(Number(s.tEndRecv - s.tEndSent) / 1e6);
    }
    if (!s.final) ++noFinal;
    else if (s.final[0] < s.sentBytes) dropped += Math.ceil((s.sentBytes - s.final[0]) / pieceBytes);
    else if (s.final[0] !== s.sentBytes || s.final[1] !== s.sentCrc) ++ooo;
  }
  const seconds = pieces * a.pieceMs / 1000;
  const minutes = a.n * seconds / 60;
  const messages = frames + replies;
  const perMsg = messages ? (vol + invol) / messages : 0;
  const lat = summarize(latency), con = summarize(connect), en = summarize(end);
  const pad = (s) => s.padEnd(28);
  const out = [];
  out.push(`rasr_peer.js: ${a.label}, ${a.n} streams x ${seconds} s of audio, ` +
           `${a.fast ? 'flat out' : 'real time'}, token auth, ${pieceBytes}-byte pieces ` +
           `(${a.pieceMs} ms), interim results on, ${emulators} emulator process(es)`);
  out.push(`  ${pad('cores')} client ${allowedCpus()}`);
  out.push(`  ${pad('streams')} ${ok} ok, ${failed} failed${first ? '; first: ' + first : ''}`);
  out.push(`  ${pad('client CPU')} ${cpu.toFixed(2)} s total, ` +
           `${(cpu / minutes).toFixed(4)} s per stream-minute`);
  out.push(`  ${pad('client RSS')} peak ${(peakKb / 1024).toFixed(1)} MiB, before streams ` +
           `${(baselineKb / 1024).toFixed(1)} MiB, ` +
           `${((peakKb - baselineKb) / a.n).toFixed(1)} KiB per stream`);
  out.push(`  ${pad('context switches')} ${vol + invol} (${vol} voluntary, ${invol} involuntary), ` +
           `${perMsg.toFixed(3)} per message (${messages} pieces sent + replies received), ` +
           `${((vol + invol) / minutes).toFixed(0)} per stream-minute`);
  for (const [name, s] of [['latency send -> callback', lat], ['connect start -> open', con],
                           ['END -> final END reply', en]]) {
    out.push(`  ${pad(name)} p50 ${s.p50.toFixed(2)} ms, p99 ${s.p99.toFixed(2)} ms, ` +
             `max ${s.max.toFixed(2)} ms (${s.samples} samples)`);
  }
  out.push(`  ${pad('frames')} ${frames} sent (${(sent / 1e6).toFixed(1)} MB), ${dropped} dropped, ` +
           `${ooo} streams out of order, ${noFinal} without final result, ` +
           `${iBad}/${iOk + iBad} interim results mismatched`);
  out.push(`  ${pad('wall')} ${wall.toFixed(1)} s`);
  out.push(JSON.stringify({
    tool: 'rasr-peer-node', impl: a.label, n: a.n, seconds, fast: a.fast,
    auth: 'token', streams_ok: ok, streams_failed: failed, cpu_s: cpu,
    cpu_s_per_stream_min: cpu / minutes, piece_ms: a.pieceMs, piece_bytes: pieceBytes,
    ctx_switches: vol + invol, ctx_switches_voluntary: vol, ctx_switches_involuntary: invol,
    messages, replies, ctx_switches_per_msg: perMsg,
    ctx_switches_per_stream_min: (vol + invol) / minutes, client_cpus: allowedCpus(),
    emulator_cpus: null, peak_rss_mb: peakKb / 1024,
    baseline_rss_mb: baselineKb / 1024, rss_per_stream_kb: (peakKb - baselineKb) / a.n,
    latency_ms: lat, connect_ms: con, end_ms: en, frames_sent: frames, bytes_sent: sent,
    dropped_frames: dropped, out_of_order_streams: ooo, no_final_streams: noFinal,
    interim_mismatch: iBad, interim_results: iOk + iBad, unstamped_results: unstamped,
    emulator_cpu_s: null, emulators, wall_s: wall}));
  process.stdout.write(out.join('\n') + '\n', () => {
    process.exit(failed === 0 && dropped === 0 && ooo === 0 ? 0 : 3);
  });
}

main().catch((e) => {
  process.stderr.write('rasr_peer.js: ' + (e && e.message || e) + '\n');
  process.exit(1);
});
