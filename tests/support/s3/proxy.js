'use strict';
// A loopback HTTP proxy in front of s3rver that does what s3rver does not: it recomputes the
// Signature V4 of every request with AWS's own signer and checks x-amz-content-sha256 against the
// body. A request that fails either check gets the S3 error a real service would send and never
// reaches s3rver.
//
//   node proxy.js <upstream base URL> <port file> <spool directory>
//
// Request bodies are received completely (in memory up to a few MiB, beyond that in a spool file)
// before they are forwarded: s3rver writes a PUT straight into the object's file, so forwarding a
// body that later turns out to be wrong (or that the client abandons) would damage the object that
// was there before. Real S3 keeps the old object in both cases.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { SignatureV4, getCanonicalHeaders, prepareRequest } = require('@smithy/signature-v4');
const { HttpRequest } = require('@smithy/protocol-http');
const { Sha256 } = require('@aws-crypto/sha256-js');

// s3rver's one account; the proxy accepts exactly the credentials s3rver itself knows.
const ACCESS_KEY_ID = process.env.VELMORA_TEST_S3_ACCESS_KEY_ID || 'S3RVER';
const SECRET_ACCESS_KEY = process.env.VELMORA_TEST_S3_SECRET_ACCESS_KEY || 'S3RVER';
const ALGORITHM = 'AWS4-HMAC-SHA256';
const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD';
const MAX_CLOCK_SKEW_MS = 15 * 60 * 1000;
const MEMORY_BODY_LIMIT = 8 * 1024 * 1024;
const EMPTY_SHA256 = crypto.createHash('sha256').digest('hex');
// Hop-by-hop headers and the ones the proxy sets itself.
const NOT_FORWARDED = new Set([
  'connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'te', 'trailer', 'upgrade', 'expect',
  'content-length',
]);

const [upstreamUrl, portFile, spoolDir] = process.argv.slice(2);
if (!upstreamUrl || !portFile || !spoolDir) {
  console.error('usage: node proxy.js <upstream base URL> <port file> <spool directory>');
  process.exit(2);
}
const upstream = new URL(upstreamUrl);
const upstreamAgent = new http.Agent({ keepAlive: true });
fs.mkdirSync(spoolDir, { recursive: true });
let spoolCounter = 0;

class S3Failure extends Error {
  constructor(status, code, message, details = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

function xmlEscape(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

function sendError(req, res, failure, close) {
  const requestId = crypto.randomBytes(8).toString('hex').toUpperCase();
  const details = Object.entries(failure.details)
    .map(([name, value]) => `<${name}>${xmlEscape(value)}</${name}>`)
    .join('');
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${failure.code}</Code><Message>${xmlEscape(failure.message)}</Message>` +
    `${details}<RequestId>${requestId}</RequestId></Error>\n`;
  console.error(`${new Date().toISOString()} ${req.method} ${req.url} -> ${failure.status} ${failure.code}: ${failure.message}`);
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const headers = {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
    'x-amz-request-id': requestId,
  };
  if (close) headers.Connection = 'close';
  res.writeHead(failure.status, headers);
  res.end(body);
}

// "a=1&b&c=%2F" -> { a: '1', b: '', c: '/' }; a repeated name becomes an array.
function parseQuery(rawQuery) {
  const query = {};
  for (const part of rawQuery.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    let name;
    let value;
    try {
      name = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
      value = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    } catch {
      throw new S3Failure(400, 'InvalidArgument', `Malformed escape in the query string: ${part}`);
    }
    if (!Object.prototype.hasOwnProperty.call(query, name)) query[name] = value;
    else if (Array.isArray(query[name])) query[name].push(value);
    else query[name] = [query[name], value];
  }
  return query;
}

function parseAuthorization(header) {
  if (!header.startsWith(`${ALGORITHM} `)) {
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', `The authorization header must use ${ALGORITHM}.`);
  }
  const fields = {};
  for (const item of header.slice(ALGORITHM.length + 1).split(',')) {
    const eq = item.indexOf('=');
    if (eq > 0) fields[item.slice(0, eq).trim()] = item.slice(eq + 1).trim();
  }
  const { Credential: credential, SignedHeaders: signedHeaders, Signature: signature } = fields;
  if (!credential || !signedHeaders || !signature) {
    throw new S3Failure(400, 'AuthorizationHeaderMalformed',
      'The authorization header needs Credential, SignedHeaders and Signature.');
  }
  const scope = credential.split('/');
  if (scope.length !== 5 || scope[4] !== 'aws4_request') {
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', `Malformed credential scope: ${credential}`);
  }
  const [accessKeyId, date, region, service] = scope;
  return { accessKeyId, date, region, service, signedHeaders: signedHeaders.split(';'), signature };
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  const date = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  return Number.isNaN(date.getTime()) ? null : date;
}

// Throws an S3Failure when the request's signature is not the one AWS's signer computes for it.
async function verifySignature(req) {
  const authorization = req.headers.authorization;
  const rawUrl = req.url;
  const queryStart = rawUrl.indexOf('?');
  const rawPath = queryStart < 0 ? rawUrl : rawUrl.slice(0, queryStart);
  const query = parseQuery(queryStart < 0 ? '' : rawUrl.slice(queryStart + 1));
  if (!authorization) {
    if ('X-Amz-Algorithm' in query || 'X-Amz-Signature' in query) {
      throw new S3Failure(403, 'AccessDenied', 'Query-string authentication is not accepted by this server.');
    }
    throw new S3Failure(403, 'AccessDenied', 'Anonymous requests are refused; sign the request with Signature V4.');
  }
  const auth = parseAuthorization(authorization);
  if (auth.accessKeyId !== ACCESS_KEY_ID) {
    throw new S3Failure(403, 'InvalidAccessKeyId', 'The access key ID you provided does not exist in our records.',
      { AWSAccessKeyId: auth.accessKeyId });
  }
  const amzDateText = req.headers['x-amz-date'];
  const signingDate = parseAmzDate(amzDateText);
  if (!signingDate) {
    throw new S3Failure(403, 'AccessDenied', 'AWS authentication requires a valid x-amz-date header.');
  }
  if (auth.date !== amzDateText.slice(0, 8)) {
    throw new S3Failure(400, 'AuthorizationHeaderMalformed',
      `The credential scope date ${auth.date} does not match the x-amz-date ${amzDateText}.`);
  }
  if (auth.service !== 's3') {
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', `The credential scope names service '${auth.service}'; expected 's3'.`);
  }
  if (Math.abs(Date.now() - signingDate.getTime()) > MAX_CLOCK_SKEW_MS) {
    throw new S3Failure(403, 'RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.',
      { RequestTime: amzDateText, ServerTime: new Date().toISOString() });
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (payloadHash === undefined) {
    throw new S3Failure(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (payloadHash !== UNSIGNED_PAYLOAD && !/^[0-9a-f]{64}$/.test(payloadHash)) {
    throw new S3Failure(400, 'InvalidArgument',
      'x-amz-content-sha256 must be UNSIGNED-PAYLOAD or the lowercase hex SHA-256 of the body.');
  }
  const signedSet = new Set(auth.signedHeaders);
  if (!signedSet.has('host')) {
    throw new S3Failure(403, 'AccessDenied', 'The host header must be signed.');
  }
  const unsigned = Object.keys(req.headers).filter((name) => name.startsWith('x-amz-') && !signedSet.has(name));
  if (unsigned.length > 0) {
    throw new S3Failure(403, 'AccessDenied', 'There were headers present in the request which were not signed',
      { HeadersNotSigned: unsigned.join(', ') });
  }

  const headers = {};
  for (const name of auth.signedHeaders) {
    const values = req.headersDistinct[name];
    if (values) headers[name] = values.map((v) => v.trim()).join(',');
  }
  const request = new HttpRequest({
    method: req.method,
    protocol: 'http:',
    hostname: '127.0.0.1',
    path: rawPath,
    query,
    headers,
  });
  const signer = new SignatureV4({
    credentials: { accessKeyId: ACCESS_KEY_ID, secretAccessKey: SECRET_ACCESS_KEY },
    region: auth.region,
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(request, {
    signingDate,
    signingRegion: auth.region,
    signingService: 's3',
    signableHeaders: signedSet,
  });
  const expected = /SignedHeaders=([^,]*), Signature=([0-9a-f]+)/.exec(signed.headers.authorization);
  if (expected && expected[1] === auth.signedHeaders.join(';') && expected[2] === auth.signature) return;

  const prepared = prepareRequest(request);
  prepared.headers['x-amz-date'] = amzDateText;
  const canonicalRequest = signer.createCanonicalRequest(
    prepared, getCanonicalHeaders(prepared, undefined, signedSet), payloadHash);
  const scope = `${auth.date}/${auth.region}/s3/aws4_request`;
  const stringToSign = await signer.createStringToSign(amzDateText, scope, canonicalRequest, ALGORITHM);
  throw new S3Failure(403, 'SignatureDoesNotMatch',
    'The request signature we calculated does not match the signature you provided. ' +
      `Check your key and signing method. Canonical request:\n${canonicalRequest}`,
    { AWSAccessKeyId: auth.accessKeyId, StringToSign: stringToSign, SignatureProvided: auth.signature,
      CanonicalRequest: canonicalRequest });
}

function hasBody(req) {
  return req.headers['transfer-encoding'] !== undefined ||
    (req.headers['content-length'] !== undefined && req.headers['content-length'] !== '0');
}

// Receives the whole body, hashing it on the way. Returns { size, sha256, buffer | file }.
async function receiveBody(req) {
  const hash = crypto.createHash('sha256');
  const chunks = [];
  let size = 0;
  let file = null;
  let handle = null;
  try {
    for await (const chunk of req) {
      hash.update(chunk);
      size += chunk.length;
      if (!handle && size > MEMORY_BODY_LIMIT) {
        file = path.join(spoolDir, `body-${process.pid}-${spoolCounter++}`);
        handle = await fs.promises.open(file, 'w', 0o600);
        for (const earlier of chunks) await handle.write(earlier);
        chunks.length = 0;
      }
      if (handle) await handle.write(chunk);
      else chunks.push(chunk);
    }
  } catch (err) {
    if (handle) await handle.close().catch(() => {});
    if (file) fs.promises.unlink(file).catch(() => {});
    throw err;
  }
  if (handle) await handle.close();
  return { size, sha256: hash.digest('hex'), buffer: file ? null : Buffer.concat(chunks), file };
}

function discardBody(req) {
  return new Promise((resolve) => {
    if (req.complete) return resolve();
    req.on('end', resolve);
    req.on('close', resolve);
    req.on('error', resolve);
    req.resume();
  });
}

function forward(req, res, body) {
  const headers = {};
  for (const [name, value] of Object.entries(req.headersDistinct)) {
    if (!NOT_FORWARDED.has(name)) headers[name] = value.length === 1 ? value[0] : value.join(', ');
  }
  if (body) headers['content-length'] = String(body.size);
  else if (req.headers['content-length'] !== undefined) headers['content-length'] = req.headers['content-length'];
  const cleanup = () => {
    if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
  };
  const upstreamReq = http.request({
    protocol: upstream.protocol,
    hostname: upstream.hostname,
    port: upstream.port,
    method: req.method,
    path: req.url,
    headers,
    agent: upstreamAgent,
  });
  upstreamReq.on('response', (upstreamRes) => {
    const responseHeaders = {};
    for (const [name, value] of Object.entries(upstreamRes.headersDistinct)) {
      if (name === 'connection' || name === 'keep-alive' || name === 'transfer-encoding') continue;
      responseHeaders[name] = value.length === 1 ? value[0] : value;
    }
    res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, responseHeaders);
    upstreamRes.pipe(res);
    upstreamRes.on('error', () => res.destroy());
    res.on('close', () => {
      if (!res.writableFinished) upstreamRes.destroy();
      cleanup();
    });
  });
  upstreamReq.on('error', (err) => {
    cleanup();
    sendError(req, res, new S3Failure(502, 'InternalError', `The S3 test server did not answer: ${err.message}`), true);
  });
  if (!body) upstreamReq.end();
  else if (body.buffer) upstreamReq.end(body.buffer);
  else {
    const stream = fs.createReadStream(body.file);
    stream.on('error', (err) => upstreamReq.destroy(err));
    stream.pipe(upstreamReq);
  }
}

async function handle(req, res, expectsContinue) {
  let body = null;
  try {
    await verifySignature(req);
  } catch (err) {
    const failure = err instanceof S3Failure ? err : new S3Failure(500, 'InternalError', String(err && err.stack));
    if (expectsContinue) {
      // The client holds its body back until we say so: answer now and drop the connection,
      // whose next bytes could otherwise be an unsent body.
      sendError(req, res, failure, true);
    } else {
      await discardBody(req);
      sendError(req, res, failure, false);
    }
    return;
  }
  try {
    if (expectsContinue) res.writeContinue();
    const payloadHash = req.headers['x-amz-content-sha256'];
    if (hasBody(req)) {
      body = await receiveBody(req);
    } else {
      await discardBody(req);
    }
    const actual = body ? body.sha256 : EMPTY_SHA256;
    if (payloadHash !== UNSIGNED_PAYLOAD && payloadHash !== actual) {
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
      sendError(req, res, new S3Failure(403, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
        { ClientComputedContentSHA256: payloadHash, S3ComputedContentSHA256: actual }), false);
      return;
    }
  } catch (err) {
    // The client went away while sending its body: nothing to forward, nobody to answer.
    res.destroy();
    return;
  }
  forward(req, res, body);
}

const server = http.createServer({ keepAlive: true, requestTimeout: 0, headersTimeout: 60000 });
server.keepAliveTimeout = 30000;
server.on('request', (req, res) => handle(req, res, false));
server.on('checkContinue', (req, res) => handle(req, res, true));
server.on('clientError', (err, socket) => {
  if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
});
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  fs.writeFileSync(`${portFile}.tmp`, `${port}\n`);
  fs.renameSync(`${portFile}.tmp`, portFile);
  console.log(`signature-checking proxy on 127.0.0.1:${port} in front of ${upstreamUrl}`);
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
