// A TLS front for the sign-in tests' plain loopback server: for each
// certificate named, a listener on 127.0.0.1 that completes the handshake
// with that certificate and passes the bytes both ways to the plain server.
// Prints "listening <name> <port>" per listener once all of them listen, and
// "server-name <name> <name the client sent>" for every hello that names one.
//   node tls-front.mjs <plain port> <name>=<cert.pem>,<key.pem> ...
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [plainPort, ...specs] = process.argv.slice(2);
const ports = await Promise.all(specs.map((spec) => new Promise((resolve) => {
  const [name, files] = spec.split('=');
  const [cert, key] = files.split(',');
  const server = tls.createServer({
    cert: readFileSync(cert),
    key: readFileSync(key),
    SNICallback: (serverName, done) => {
      process.stdout.write(`server-name ${name} ${serverName}\n`);
      done(null, undefined);  // the listener's own certificate
    },
  }, (secure) => {
    const plain = net.connect(Number(plainPort), '127.0.0.1');
    // The plain side's end ends the secure one once it is written out.
    const drop = () => { secure.destroy(); plain.destroy(); };
    secure.on('error', drop).on('close', drop);
    plain.on('error', drop);
    secure.pipe(plain).pipe(secure);
  });
  server.on('tlsClientError', () => {});  // a client that refused the certificate
  server.listen(0, '127.0.0.1', () => resolve(`listening ${name} ${server.address().port}`));
})));
process.stdout.write(`${ports.join('\n')}\n`);
