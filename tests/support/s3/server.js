'use strict';
// Starts s3rver on a free loopback port and writes the port it got to a file, so the starting
// script can find it without racing for a port.
//   node server.js <data directory> <port file>
const fs = require('fs');
const S3rver = require('s3rver');

const [directory, portFile] = process.argv.slice(2);
if (!directory || !portFile) {
  console.error('usage: node server.js <data directory> <port file>');
  process.exit(2);
}

const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory });
server
  .run()
  .then(({ port }) => {
    // The proxy keeps its connections to s3rver open between requests. Node closes an idle one
    // after 5 s by default, and a request the proxy sends on it at that moment fails with "socket
    // hang up" (a 500 to the drive, which a test then sees as the service failing). S3 keeps idle
    // connections far longer; so does s3rver here.
    server.httpServer.keepAliveTimeout = 120000;
    server.httpServer.headersTimeout = 121000;
    fs.writeFileSync(`${portFile}.tmp`, `${port}\n`);
    fs.renameSync(`${portFile}.tmp`, portFile);
    console.log(`s3rver listening on 127.0.0.1:${port}, data in ${directory}`);
  })
  .catch((err) => {
    console.error('s3rver failed to start:', err);
    process.exit(1);
  });

// When the process that started the fixture names itself, follow it: a test program that started
// its own servers and then crashed or was killed must not leave them running.
const ownerPid = Number(process.env.VELMORA_TEST_S3_OWNER_PID || 0);
if (ownerPid > 0) {
  setInterval(() => {
    try {
      process.kill(ownerPid, 0);
    } catch {
      process.exit(0);
    }
  }, 1000).unref();
}

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => process.exit(0));
}
