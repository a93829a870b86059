// A TLS front for the sign-in tests' plain loopback server: for each
// certificate named, a listener on 127.0.0.1 that completes the handshake
// with that certificate and passes the bytes both ways to the plain server.
// When the plain server ends, the front ends its TLS connection with the
// closure alert; a listener marked "cut" instead closes the TCP connection
// once the bytes are out, without the alert, as a middlebox or a drop does.
// Prints "listening <name> <port>" per listener once all of them listen, and
// "server-name <name> <name the client sent>" for every hello that names one.
//   node tls-front.mjs <plain port> <name>=<cert.pem>,<key.pem>[,cut] ...
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [plainPort, ...specs] = process.argv.slice(2);
const ports = await Promise.all(specs.map((spec) => new Promise((resolve) => {
  const [name, files] = spec.split('=');
  const [cert, key, ending] = files.split(',');
  const secureContext = tls.createSecureContext({ cert: readFileSync(cert), key: readFileSync(key) });
  const server = net.createServer((tcp) => {
    const secure = new tls.TLSSocket(tcp, {
      isServer: true,
      secureContext,
      SNICallback: (serverName, done) => {
        process.stdout.write(`server-name ${name} ${serverName}\n`);
        done(null, secureContext);
      },
    });
    secure.on('error', () => tcp.destroy());
    secure.once('secure', () => {
      const plain = net.connect(Number(plainPort), '127.0.0.1');
      // Either side gone: both go.
      const drop = () => { secure.destroy(); plain.destroy(); tcp.destroy(); };
      secure.on('close', drop);
      plain.on('error', drop);
      secure.pipe(plain);
      const cut = ending === 'cut';
      plain.pipe(secure, { end: !cut });
      // An empty write completes once every byte before it is out.
      if (cut) plain.on('end', () => secure.write('', () => tcp.end()));
    });
  });
  server.listen(0, '127.0.0.1', () => resolve(`listening ${name} ${server.address().port}`));
})));
process.stdout.write(`${ports.join('\n')}\n`);
