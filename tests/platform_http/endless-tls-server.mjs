// A TLS server on 127.0.0.1 that speaks HTTP/2 to clients offering it and
// HTTP/1.1 to the others, for the fetch service's memory bound: every request
// gets an endless body, written as fast as the client's flow control lets it
// through. The server prints one line per request once the writes stop:
//   "stalled <protocol> <bytes>"  no write drained for 1 s: the client holds back
//   "runaway <protocol> <bytes>"  64 MiB went out although nobody read them
// and first "listening <port>".
//   node endless-tls-server.mjs <cert.pem> <key.pem>
import http2 from 'node:http2';
import { readFileSync } from 'node:fs';

const [certFile, keyFile] = process.argv.slice(2);
const CHUNK = Buffer.alloc(64 * 1024, 'x');
const RUNAWAY_BYTES = 64 * 1024 * 1024;
const STALL_MS = 1000;

const server = http2.createSecureServer({
  cert: readFileSync(certFile),
  key: readFileSync(keyFile),
  allowHTTP1: true,
});

server.on('request', (req, res) => {
  const protocol = req.httpVersion === '2.0' ? 'h2' : 'http/1.1';
  let written = 0;
  let done = false;
  const finish = (verdict) => {
    if (done) return;
    done = true;
    process.stdout.write(`${verdict} ${protocol} ${written}\n`);
    res.destroy();
  };
  res.writeHead(200, { 'content-type': 'application/octet-stream' });
  const pump = () => {
    while (!done) {
      if (written >= RUNAWAY_BYTES) return finish('runaway');
      written += CHUNK.length;
      if (!res.write(CHUNK)) {
        const timer = setTimeout(() => finish('stalled'), STALL_MS);
        res.once('drain', () => {
          clearTimeout(timer);
          setImmediate(pump);
        });
        return;
      }
    }
  };
  res.on('close', () => { done = true; });
  pump();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
