// Interoperability of the bus with an independent NSQ client (nsqjs):
//  - nsqjs publishes through nsqd-local to the server's three subscriptions, and consumes what
//    the server publishes on its five destination topics;
//  - nsqjs readers find the topics through nsqd-local's lookup endpoint and answer its
//    heartbeats; the connections stay up for several heartbeat intervals;
//  - two nsqjs readers on one channel share its messages; a second channel gets its own copy.
// Needs NSQD_BIN and BUS_PEER_BIN; exits 77 (skipped) when nsqjs is not installed.
'use strict'

const {spawn} = require('child_process')
const fs = require('fs')
const http = require('http')
const os = require('os')
const path = require('path')
const assert = require('assert')

let nsq
try {
  nsq = require(path.join(__dirname, 'node_modules', 'nsqjs'))
} catch (e) {
  console.log('interop: nsqjs is not installed (scripts/test installs it); skipped')
  process.exit(77)
}

const children = []
function cleanup() {
  for (const c of children) {
    try {
      c.kill('SIGTERM')
    } catch (e) {}
  }
}
process.on('exit', cleanup)
const overall = setTimeout(() => {
  console.error('interop: timed out')
  process.exit(1)
}, 90000)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, pred, ms = 20000) {
  const end = Date.now() + ms
  while (!pred()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(50)
  }
}

async function untilAsync(what, pred, ms = 20000) {
  const end = Date.now() + ms
  while (!(await pred())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(100)
  }
}

// Channels of a topic, as the lookup endpoint lists them.
function channels(lookupd, topic) {
  return new Promise((resolve) => {
    http
      .get('http://' + lookupd + '/lookup?topic=' + topic, (res) => {
        let body = ''
        res.on('data', (d) => (body += d))
        res.on('end', () => {
          try {
            resolve(res.statusCode === 200 ? JSON.parse(body).channels : [])
          } catch (e) {
            resolve([])
          }
        })
      })
      .on('error', () => resolve([]))
  })
}

function startDaemon() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bus-interop-'))
  const ports = path.join(dir, 'ports')
  const d = spawn(process.env.NSQD_BIN,
    ['--tcp-address', '127.0.0.1:0', '--http-address', '127.0.0.1:0', '--ports-file', ports],
    {stdio: ['ignore', 'ignore', 'inherit']})
  children.push(d)
  return {d, ports}
}

// Packet: identifier and sender, both 16-bit big-endian, then the body.
function packet(id, ser, body) {
  const h = Buffer.alloc(4)
  h.writeUInt16BE(id, 0)
  h.writeUInt16BE(ser, 2)
  return Buffer.concat([h, body || Buffer.alloc(0)])
}
// google.protobuf.StringValue: field 1, length-delimited.
function stringValue(s) {
  const b = Buffer.from(s)
  assert(b.length < 128)
  return Buffer.concat([Buffer.from([0x0a, b.length]), b])
}
function parse(buf) {
  const p = {id: buf.readUInt16BE(0), ser: buf.readUInt16BE(2), body: buf.subarray(4)}
  p.value = p.body.length >= 2 && p.body[0] === 0x0a ? p.body.subarray(2, 2 + p.body[1]).toString() : ''
  return p
}

const problems = []
function watch(name, conn) {
  conn.on('error', (e) => problems.push(name + ': ' + e.message))
  conn.on('nsqd_closed', (a) => problems.push(name + ': connection to ' + a + ' closed'))
  conn.on('closed', () => problems.push(name + ': closed'))
}

async function main() {
  const {ports} = startDaemon()
  await until('nsqd-local ports', () => fs.existsSync(ports), 10000)
  const kv = Object.fromEntries(fs.readFileSync(ports, 'utf8').trim().split('\n').map((l) => l.split('=')))
  const [tcpHost, tcpPort] = kv.TCP.split(':')
  const lookupd = kv.HTTP

  const peer = spawn(process.env.BUS_PEER_BIN, ['7', kv.TCP, lookupd], {stdio: ['pipe', 'pipe', process.env.BUS_PEER_LOG ? 'inherit' : 'ignore']})
  children.push(peer)
  let peerOut = ''
  peer.stdout.on('data', (d) => (peerOut += d))
  await until('bus_peer ready', () => peerOut.includes('ready'), 10000)

  // Readers on every topic the server publishes to.
  const got = {center: [], account: [], fcenter: [], manage: [], broadcast: []}
  const readers = []
  for (const topic of Object.keys(got)) {
    const r = new nsq.Reader(topic, 'js', {
      lookupdHTTPAddresses: [lookupd], lookupdPollInterval: 1, heartbeatInterval: 1, maxInFlight: 1,
    })
    r.on('message', (m) => {
      got[topic].push(parse(m.body))
      m.finish()
    })
    watch('reader ' + topic, r)
    r.connect()
    readers.push(r)
  }

  const w = new nsq.Writer(tcpHost, Number(tcpPort), {heartbeatInterval: 1})
  watch('writer', w)
  await new Promise((res, rej) => {
    w.on('ready', res)
    w.on('error', rej)
    w.connect()
  })
  const pub = (topic, buf) => new Promise((res, rej) => w.publish(topic, buf, (e) => (e ? rej(e) : res())))

  // 1. nsqjs -> the server's three subscriptions -> the server answers on "center".
  // "broadcast" already has channels (the server's heartbeats created the topic, nsqjs's reader
  // added "js"): a message published before the server's channel "gm7" exists is not for it.
  await untilAsync('the server subscribed to broadcast', async () => (await channels(lookupd, 'broadcast')).includes('gm7'))
  for (const topic of ['game7', 'gameAll', 'broadcast']) {
    await pub(topic, packet(5002, 9, stringValue('via-' + topic)))
  }
  await until('three answers on center', () => got.center.length >= 3)
  const answers = got.center.map((p) => p.value).sort()
  assert.deepStrictEqual(answers, ['via-broadcast', 'via-game7', 'via-gameAll'])
  for (const p of got.center) {
    assert.strictEqual(p.id, 2500)
    assert.strictEqual(p.ser, 7)
  }
  console.log('ok 1 - nsqjs publishes reach all three subscriptions; answers consumed by nsqjs')

  // 2. Every send of the server, consumed by nsqjs.
  await pub('game7', packet(6750, 9))
  await until('the five sends', () =>
    got.account.length >= 1 && got.fcenter.length >= 1 && got.manage.length >= 1 && got.center.length >= 4 &&
    got.broadcast.some((p) => p.value === 'all'))
  assert.deepStrictEqual(got.account.map((p) => [p.id, p.ser, p.value]), [[1500, 7, 'all']])
  assert.deepStrictEqual(got.fcenter.map((p) => [p.id, p.ser, p.value]), [[3502, 7, 'all']])
  assert.strictEqual(got.manage.length, 1)
  assert.deepStrictEqual([got.manage[0].id, got.manage[0].ser, got.manage[0].body.length], [6500, 7, 0])
  assert.strictEqual(got.center[3].value, 'all')
  console.log('ok 2 - all five sends consumed by nsqjs with this server\'s id')

  // 3. Heartbeats from the server on "broadcast"; connections survive several 1 s heartbeat intervals.
  const beats = () => got.broadcast.filter((p) => p.id === 1 && p.value === 'hb').length
  const before = beats()
  await sleep(3500)
  assert(beats() >= before + 2, 'heartbeats keep coming: ' + before + ' then ' + beats())
  assert.deepStrictEqual(problems, [])
  await pub('game7', packet(5002, 9, stringValue('still-up')))
  await until('answer after the idle period', () => got.center.some((p) => p.value === 'still-up'))
  console.log('ok 3 - heartbeats answered; connections stayed up')

  // 4. Channel semantics seen by nsqjs: two readers of one channel share, another channel copies.
  const share = {a: [], b: [], c: []}
  const mk = (key, ch) => {
    const r = new nsq.Reader('shared', ch, {nsqdTCPAddresses: [kv.TCP], maxInFlight: 1})
    r.on('message', (m) => {
      share[key].push(m.body.toString())
      m.finish()
    })
    watch('reader shared ' + key, r)
    r.connect()
    readers.push(r)
    return r
  }
  for (const [key, ch] of [['a', 'one'], ['b', 'one'], ['c', 'two']]) {
    mk(key, ch)
  }
  await sleep(500)
  const n = 20
  for (let i = 0; i < n; i++) await pub('shared', Buffer.from('m' + i))
  await until('shared messages', () => share.a.length + share.b.length === n && share.c.length === n)
  assert(share.a.length > 0 && share.b.length > 0, 'both readers of channel "one" got some')
  assert.deepStrictEqual([...share.a, ...share.b].sort(), [...share.c].sort())
  console.log('ok 4 - readers of one channel share its messages; every channel gets a copy')

  for (const r of readers) r.close()
  w.close()
  peer.stdin.end()
  console.log('4 passed, 0 failed')
}

main().then(
  () => {
    clearTimeout(overall)
    cleanup()
    process.exit(0)
  },
  (e) => {
    console.error('interop: FAILED: ' + (e && e.stack ? e.stack : e))
    console.log('0 passed, 1 failed')
    cleanup()
    process.exit(1)
  })
