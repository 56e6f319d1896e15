'use strict';
// A loopback HTTP proxy in front of s3rver that does what s3rver does not: it recomputes the
// Signature V4 of every request with AWS's own signer and checks x-amz-content-sha256 against the
// body. A request that fails either check gets the S3 error a real service would send and never
// reaches s3rver. It also does what S3 and R2 do and s3rver does not: it evaluates If-Match and
// If-None-Match on writes (412 PreconditionFailed) and URL-encodes the keys of a listing asked for
// with encoding-type=url. Both only change what the proxy answers, never the request it verified.
//
// Tests can also make one bucket behave like the less kind services the drive meets (a 501 for
// conditional writes, R2's per-key write limit, stalls, lost answers) and read which requests the
// bucket saw; see "Fault modes" below. A bucket without modes behaves as described above.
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
  // `mode`, when set, names the fault mode that made this answer (for the log).
  constructor(status, code, message, details = {}, { headers = {}, mode = null } = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.details = details;
    this.headers = headers;
    this.mode = mode;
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
  const mode = failure.mode ? ` (${failure.mode})` : '';
  console.error(`${new Date().toISOString()} ${req.method} ${req.url} -> ${failure.status} ${failure.code}${mode}: ${failure.message}`);
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const headers = {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
    'x-amz-request-id': requestId,
    ...failure.headers,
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

// Sends the request on to s3rver and its answer back. Resolves once the answer is complete (or
// the exchange failed), so a caller holding a key's lock keeps it until s3rver has stored the
// object, with the status s3rver answered (0 when it did not). `rewrite`, when given, receives a
// successful answer's whole body and returns the body to send instead. `loseAnswer` reads
// s3rver's answer to the end and then drops the client's connection without a word of it.
function forward(req, res, body, { rewrite = null, loseAnswer = false, cutAfter = 0 } = {}) {
  return new Promise((resolve) => {
    let upstreamStatus = 0;
    if (res.destroyed) {
      // The client left while the request waited (for a key's lock, say). Its 'close' has been
      // and gone, so waiting for it would keep the lock forever; there is nobody to answer.
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
      resolve(0);
      return;
    }
    const headers = {};
    for (const [name, value] of Object.entries(req.headersDistinct)) {
      if (!NOT_FORWARDED.has(name)) headers[name] = value.length === 1 ? value[0] : value.join(', ');
    }
    if (body) headers['content-length'] = String(body.size);
    else if (req.headers['content-length'] !== undefined) headers['content-length'] = req.headers['content-length'];
    const cleanup = () => {
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
    };
    res.on('close', () => resolve(upstreamStatus));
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
      upstreamStatus = upstreamRes.statusCode;
      if (loseAnswer) {
        upstreamRes.on('error', () => res.destroy());
        upstreamRes.on('end', () => {
          cleanup();
          console.error(`${new Date().toISOString()} ${req.method} ${req.url} -> s3rver answered ` +
            `${upstreamRes.statusCode}; the answer is dropped with the connection (loseWriteAnswers)`);
          res.destroy();
        });
        upstreamRes.resume();
        return;
      }
      const responseHeaders = {};
      for (const [name, value] of Object.entries(upstreamRes.headersDistinct)) {
        if (name === 'connection' || name === 'keep-alive' || name === 'transfer-encoding') continue;
        responseHeaders[name] = value.length === 1 ? value[0] : value;
      }
      // S3 names the current ETag in a 304; s3rver leaves it out. It is the one that matched.
      const noneMatch = req.headers['if-none-match'];
      if (upstreamRes.statusCode === 304 && !responseHeaders.etag && noneMatch && noneMatch.trim() !== '*') {
        responseHeaders.etag = noneMatch.trim();
      }
      res.on('close', () => {
        if (!res.writableFinished) upstreamRes.destroy();
        cleanup();
      });
      upstreamRes.on('error', () => res.destroy());
      if (cutAfter > 0 && (upstreamRes.statusCode === 200 || upstreamRes.statusCode === 206)) {
        res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, responseHeaders);
        let left = cutAfter;
        upstreamRes.on('data', (chunk) => {
          if (left <= 0) return;
          const piece = chunk.subarray(0, left);
          left -= piece.length;
          if (left > 0) {
            res.write(piece);
            return;
          }
          upstreamRes.destroy();
          console.error(`${new Date().toISOString()} ${req.method} ${req.url} -> ${upstreamRes.statusCode}; ` +
            `the connection is dropped after ${cutAfter} bytes of the body (cutReads)`);
          // Dropped only once those bytes are on their way: the client sees exactly them.
          res.write(piece, () => res.destroy());
        });
        upstreamRes.on('end', () => {
          if (left > 0) res.end();
        });
        return;
      }
      if (rewrite && upstreamRes.statusCode === 200) {
        const chunks = [];
        upstreamRes.on('data', (chunk) => chunks.push(chunk));
        upstreamRes.on('end', () => {
          let rewritten;
          try {
            rewritten = Buffer.from(rewrite(Buffer.concat(chunks).toString('utf8')), 'utf8');
          } catch (err) {
            sendError(req, res, new S3Failure(500, 'InternalError', `Rewriting the answer failed: ${err}`), false);
            return;
          }
          responseHeaders['content-length'] = String(rewritten.length);
          res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, responseHeaders);
          res.end(rewritten);
        });
        return;
      }
      res.writeHead(upstreamRes.statusCode, upstreamRes.statusMessage, responseHeaders);
      upstreamRes.pipe(res);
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
  });
}

// ---- Conditional writes ----
// s3rver ignores If-Match and If-None-Match on writes. S3 and R2 evaluate them on PutObject and on
// CompleteMultipartUpload: If-Match holds when the key's current ETag is one of those named (or
// any object exists, for "*"); If-None-Match holds when no object exists, or, for an ETag list,
// when the current ETag is not among them. Here the proxy asks s3rver for the key's head first and
// answers 412 PreconditionFailed itself when a condition fails. Every write of a key through the
// proxy (PUT, CompleteMultipartUpload, DELETE) holds that key's lock until s3rver answered, so the
// check and the write it guards are one step as seen by other writers. Parts of a multipart
// upload do not change the object and are not held.

const keyLocks = new Map();

async function withKeyLock(name, work) {
  const previous = keyLocks.get(name) || Promise.resolve();
  let release;
  const mine = new Promise((resolve) => { release = resolve; });
  const tail = previous.then(() => mine);
  keyLocks.set(name, tail);
  await previous;
  try {
    return await work();
  } finally {
    release();
    if (keyLocks.get(name) === tail) keyLocks.delete(name);
  }
}

// "/bucket/some%20key?x" -> { bucket: 'bucket', key: 'some%20key' } (the key as sent, still
// encoded: it is only compared and sent back to s3rver); key is '' for the bucket itself.
function splitTarget(rawPath) {
  const rest = rawPath.replace(/^\/+/, '');
  const slash = rest.indexOf('/');
  if (slash < 0) return { bucket: rest, key: '' };
  return { bucket: rest.slice(0, slash), key: rest.slice(slash + 1) };
}

function isObjectWrite(req, rawPath, query) {
  if (splitTarget(rawPath).key === '') return false;
  if (req.method === 'PUT' || req.method === 'DELETE') return !('uploadId' in query);
  return req.method === 'POST' && 'uploadId' in query;  // CompleteMultipartUpload
}

// The object's current ETag (quotes and all), or null when there is none.
function currentEtag(rawPath) {
  return new Promise((resolve, reject) => {
    const head = http.request({
      protocol: upstream.protocol,
      hostname: upstream.hostname,
      port: upstream.port,
      method: 'HEAD',
      path: rawPath,
      agent: upstreamAgent,
    });
    head.on('response', (answer) => {
      answer.resume();
      if (answer.statusCode === 200) resolve(answer.headers.etag || '');
      else if (answer.statusCode === 404) resolve(null);
      else reject(new Error(`HEAD ${rawPath} answered ${answer.statusCode}`));
    });
    head.on('error', reject);
    head.end();
  });
}

function etagList(header) {
  return header.split(',').map((tag) => tag.trim().replace(/^W\//, '').replace(/"/g, '')).filter((tag) => tag !== '');
}

// Which condition fails for an object whose ETag is `etag` (null: no object), or null when all hold.
function failedCondition(req, etag) {
  const ifMatch = req.headers['if-match'];
  const ifNoneMatch = req.headers['if-none-match'];
  const current = etag === null ? null : etag.replace(/"/g, '');
  if (ifMatch !== undefined) {
    if (current === null) return 'If-Match';
    if (ifMatch.trim() !== '*' && !etagList(ifMatch).includes(current)) return 'If-Match';
  }
  if (ifNoneMatch !== undefined && current !== null) {
    if (ifNoneMatch.trim() === '*' || etagList(ifNoneMatch).includes(current)) return 'If-None-Match';
  }
  return null;
}

// Resolves with the status s3rver answered the write, or 0 when the proxy answered it itself.
// `loseAnswer` is asked only once the write is going to s3rver.
async function conditionalWrite(req, res, body, rawPath, loseAnswer = () => false) {
  if (req.headers['if-match'] !== undefined || req.headers['if-none-match'] !== undefined) {
    let etag;
    try {
      etag = await currentEtag(rawPath);
    } catch (err) {
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
      sendError(req, res, new S3Failure(502, 'InternalError', `The S3 test server did not answer: ${err.message}`), false);
      return 0;
    }
    const failed = failedCondition(req, etag);
    if (failed) {
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
      sendError(req, res, new S3Failure(412, 'PreconditionFailed',
        'At least one of the pre-conditions you specified did not hold', { Condition: failed }), false);
      return 0;
    }
  }
  return forward(req, res, body, { loseAnswer: loseAnswer() });
}

// ---- Listings with encoding-type=url ----
// s3rver ignores encoding-type and writes keys into its XML as they are, control characters
// included (which no XML reader accepts). S3 encodes, when asked, the Key, Prefix (the echoed one
// and each common prefix), Delimiter and StartAfter elements (Marker and NextMarker in a version 1
// listing) and adds <EncodingType>url</EncodingType>. Its encoding is the form encoding of
// application/x-www-form-urlencoded with "/" kept: ASCII letters, digits, "." "-" "_" "*" and "/"
// stay, a space becomes "+", every other byte of the UTF-8 key becomes %XX (so "+" is "%2B").
// Continuation tokens are not encoded.

const URL_ENCODED_ELEMENTS = /<(Key|Prefix|Delimiter|StartAfter|Marker|NextMarker)>([^<]*)<\/\1>/g;

function xmlUnescape(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos);/g, (whole, entity) => {
    if (entity === 'amp') return '&';
    if (entity === 'lt') return '<';
    if (entity === 'gt') return '>';
    if (entity === 'quot') return '"';
    if (entity === 'apos') return "'";
    const code = entity[1] === 'x' ? parseInt(entity.slice(2), 16) : parseInt(entity.slice(1), 10);
    return String.fromCodePoint(code);
  });
}

function s3UrlEncode(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9._*\/-]/.test(c)) out += c;
    else if (byte === 0x20) out += '+';
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

function encodeListing(xml) {
  const encoded = xml.replace(URL_ENCODED_ELEMENTS,
    (whole, name, value) => `<${name}>${s3UrlEncode(xmlUnescape(value))}</${name}>`);
  const end = encoded.lastIndexOf('</ListBucketResult>');
  if (end < 0) throw new Error('the listing has no ListBucketResult element');
  return `${encoded.slice(0, end)}<EncodingType>url</EncodingType>${encoded.slice(end)}`;
}

// ---- Fault modes and the request log ----
// Each bucket can be told to do what some real S3-compatible service does that s3rver does not,
// so a test can show how the drive copes. The proxy serves all tests of a run, and each test has
// its own bucket, so modes and the log belong to one bucket and never touch another. The modes:
//
//   refuseConditionalWrites  PutObject and CompleteMultipartUpload with If-Match or If-None-Match
//                            are answered 501 NotImplemented and not written, as several
//                            self-hosted and older services do. Other writes go through.
//   slowDown                 a write of a key (PUT, CopyObject, CompleteMultipartUpload, DELETE)
//                            less than a second after the last accepted write of that key is
//                            answered 429 SlowDown with Retry-After: 1 and not done: R2's limit of
//                            about one write per second per key.
//   stallListings (ms)       a GET of the bucket itself (a listing) waits this long before it goes
//                            to s3rver, like a listing that outlasts the client's patience.
//   stallAll (ms)            every request waits this long before it is looked at: a bucket that
//                            takes connections and does not answer.
//   loseWriteAnswers (N)     the next N PutObject / CompleteMultipartUpload requests reach s3rver
//                            and are stored, and then the client's connection is dropped instead
//                            of the answer: the write landed, the client cannot know.
//   holdWrites (prefix)      a PUT of a key starting with this prefix (object, part or copy) waits,
//                            body received and verified, until the prefix no longer covers it;
//                            then the held writes go on in the order they came. A test uses it to
//                            keep an upload in flight for as long as it likes.
//   cutReads (bytes)         a GET of an object answered with content (200 or 206) sends its head
//                            and the first N bytes of its body, then drops the connection: a
//                            download the network broke off. An object of N bytes or fewer goes
//                            out whole.
//
// A stall or hold is re-examined whenever the bucket's modes change, so switching a mode off lets
// what it holds go on at once. A request whose client left while it waited is dropped there: like
// an upload abandoned on the way, it never reaches s3rver. Keys are compared decoded, as the
// service sees them, whatever escaping the client chose.
//
// The log records every request to a bucket as { method, key (decoded; '' for the bucket),
// query (as sent), status }. A request is recorded when it arrives, so a test can see that an
// upload has reached the proxy; status is 0 until the answer goes out, and stays 0 when none did.
//
// Tests set modes and read the log through the control endpoint below.

const NO_FAULTS = Object.freeze({
  refuseConditionalWrites: false,
  slowDown: false,
  stallListings: 0,
  stallAll: 0,
  loseWriteAnswers: 0,
  holdWrites: '',
  cutReads: 0,
});
const FAULT_KINDS = {
  refuseConditionalWrites: 'boolean',
  slowDown: 'boolean',
  stallListings: 'count',
  stallAll: 'count',
  loseWriteAnswers: 'count',
  holdWrites: 'string',
  cutReads: 'count',
};
const SLOW_DOWN_WINDOW_MS = 1000;
// A runaway test must not take the proxy's memory with it; what is dropped is said with the log.
const LOG_LIMIT = 100000;

const buckets = new Map();

function bucketState(name) {
  let state = buckets.get(name);
  if (!state) {
    state = {
      faults: { ...NO_FAULTS },
      log: [],
      droppedRecords: 0,
      lastWrites: new Map(),  // decoded key -> performance.now() of its last accepted write
      waiters: new Set(),     // stalled and held requests, woken to look again when modes change
    };
    buckets.set(name, state);
  }
  return state;
}

function decodeOr(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function badModes(message) {
  const error = new Error(message);
  error.badRequest = true;
  return error;
}

// Merges `change` into the bucket's modes; {"reset": true} first puts every mode back to off.
// Nothing changes when any field is unknown or of the wrong kind.
function changeFaults(state, change) {
  if (change === null || typeof change !== 'object' || Array.isArray(change)) {
    throw badModes('the body must be a JSON object');
  }
  for (const [name, value] of Object.entries(change)) {
    if (name === 'reset') {
      if (typeof value !== 'boolean') throw badModes('reset must be true or false');
      continue;
    }
    const kind = FAULT_KINDS[name];
    if (!kind) throw badModes(`unknown mode ${name}; known: ${Object.keys(FAULT_KINDS).join(', ')}`);
    const fits = kind === 'count' ? Number.isSafeInteger(value) && value >= 0 : typeof value === kind;
    if (!fits) throw badModes(`${name} must be ${kind === 'count' ? 'a whole number >= 0' : `a ${kind}`}`);
  }
  if (change.reset === true) state.faults = { ...NO_FAULTS };
  for (const name of Object.keys(FAULT_KINDS)) {
    if (name in change) state.faults[name] = change[name];
  }
  // Writes made before the limit was switched on do not count against it.
  if (!state.faults.slowDown) state.lastWrites.clear();
  for (const wake of [...state.waiters]) wake();
}

// Resolves once `stillWaiting()` is false, looking again whenever the bucket's modes change and
// after `retryMs` (when given).
async function waitWhile(state, stillWaiting, retryMs = () => null) {
  while (stillWaiting()) {
    await new Promise((resolve) => {
      let timer = null;
      const wake = () => {
        if (timer) clearTimeout(timer);
        state.waiters.delete(wake);
        resolve();
      };
      const ms = retryMs();
      if (ms !== null) timer = setTimeout(wake, ms);
      state.waiters.add(wake);
    });
  }
}

// Holds the request until `mode` (a stall in milliseconds, read again when modes change) has
// passed since `since`.
async function stall(req, state, mode, since) {
  const remaining = () => since + state.faults[mode] - performance.now();
  if (remaining() <= 0) return;
  console.error(`${new Date().toISOString()} ${req.method} ${req.url} held for ${state.faults[mode]} ms (${mode})`);
  await waitWhile(state, () => remaining() > 0, () => Math.max(1, Math.ceil(remaining())));
}

function holdsKey(state, key) {
  return state.faults.holdWrites !== '' && key.startsWith(state.faults.holdWrites);
}

function logRequest(state, req, key, rawQuery, res) {
  const record = { method: req.method, key, query: rawQuery, status: 0 };
  state.log.push(record);
  if (state.log.length > LOG_LIMIT) {
    state.log.shift();
    state.droppedRecords += 1;
  }
  res.on('close', () => {
    if (res.headersSent) record.status = res.statusCode;
  });
}

// A write of an object (see isObjectWrite) once it holds the key's lock: the modes that refuse
// writes, then the conditions, then s3rver.
async function faultyWrite(state, req, res, body, rawPath, key) {
  const refuse = (failure) => {
    if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
    sendError(req, res, failure, false);
  };
  const replacesObject = req.method === 'PUT' || req.method === 'POST';  // not DELETE
  const conditional = req.headers['if-match'] !== undefined || req.headers['if-none-match'] !== undefined;
  if (state.faults.refuseConditionalWrites && replacesObject && conditional) {
    refuse(new S3Failure(501, 'NotImplemented', 'Conditional object PUTs are not supported.', {},
      { mode: 'refuseConditionalWrites' }));
    return;
  }
  const last = state.lastWrites.get(key);
  if (state.faults.slowDown && last !== undefined && performance.now() - last < SLOW_DOWN_WINDOW_MS) {
    refuse(new S3Failure(429, 'SlowDown', 'Please reduce your request rate.', {},
      { headers: { 'Retry-After': '1' }, mode: 'slowDown' }));
    return;
  }
  const loseAnswer = () => {
    if (!replacesObject || state.faults.loseWriteAnswers <= 0) return false;
    state.faults.loseWriteAnswers -= 1;
    return true;
  };
  const status = await conditionalWrite(req, res, body, rawPath, loseAnswer);
  if (state.faults.slowDown && status >= 200 && status < 300) state.lastWrites.set(key, performance.now());
}

// ---- DeleteObjects ----
// POST /<bucket>?delete with up to 1,000 keys. S3 and R2 require Content-MD5 (or a checksum
// header) on it, and so does the proxy. s3rver deletes the keys of one request all at once, and a
// folder marker deleted beside the keys below it fails there; here the keys are deleted one after
// the other, each under its key's lock like a DELETE, and the answer is built as S3 builds it:
// <Deleted> per key unless <Quiet>, <Error> per key that could not be deleted. A key that does
// not exist counts as deleted.

const DELETE_BATCH_LIMIT = 1000;

function xmlUnescape(text) {
  return text.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, (_, name) => {
    switch (name) {
      case 'amp': return '&';
      case 'lt': return '<';
      case 'gt': return '>';
      case 'quot': return '"';
      case 'apos': return "'";
      default:
        return String.fromCodePoint(name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10));
    }
  });
}

function deleteUpstream(bucket, key) {
  return new Promise((resolve) => {
    const encoded = key.split('/').map(encodeURIComponent).join('/');
    const upstreamReq = http.request({
      protocol: upstream.protocol,
      hostname: upstream.hostname,
      port: upstream.port,
      method: 'DELETE',
      path: `/${encodeURIComponent(bucket)}/${encoded}`,
      agent: upstreamAgent,
    });
    upstreamReq.on('response', (upstreamRes) => {
      upstreamRes.resume();
      upstreamRes.on('end', () => resolve(upstreamRes.statusCode));
      upstreamRes.on('error', () => resolve(0));
    });
    upstreamReq.on('error', () => resolve(0));
    upstreamReq.end();
  });
}

async function deleteObjects(req, res, body, bucket) {
  const document = body ? (body.buffer || fs.readFileSync(body.file)) : Buffer.alloc(0);
  if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
  const md5 = req.headers['content-md5'];
  const checksummed = Object.keys(req.headers).some((name) => name.startsWith('x-amz-checksum-'));
  if (md5 === undefined && !checksummed) {
    sendError(req, res, new S3Failure(400, 'InvalidRequest', 'Missing required header for this request: Content-MD5'), false);
    return;
  }
  if (md5 !== undefined && crypto.createHash('md5').update(document).digest('base64') !== md5) {
    sendError(req, res, new S3Failure(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.'), false);
    return;
  }
  const text = document.toString('utf8');
  const keys = [...text.matchAll(/<Object>\s*<Key>([\s\S]*?)<\/Key>/g)].map((m) => xmlUnescape(m[1]));
  if (!/<Delete[\s>]/.test(text) || keys.length === 0 || keys.length > DELETE_BATCH_LIMIT) {
    sendError(req, res, new S3Failure(400, 'MalformedXML',
      'The XML you provided was not well-formed or did not validate against our published schema.'), false);
    return;
  }
  const quiet = /<Quiet>\s*true\s*<\/Quiet>/i.test(text);
  let result = '<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">';
  for (const key of keys) {
    const status = await withKeyLock(`${bucket}/${encodeURIComponent(key)}`, () => deleteUpstream(bucket, key));
    if (status >= 200 && status < 300) {
      if (!quiet) result += `<Deleted><Key>${xmlEscape(key)}</Key></Deleted>`;
    } else {
      result += `<Error><Key>${xmlEscape(key)}</Key><Code>InternalError</Code>` +
        `<Message>The S3 test server answered ${status}</Message></Error>`;
    }
  }
  result += '</DeleteResult>\n';
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(result) });
  res.end(result);
}

// ---- The control endpoint ----
// Tests reach the modes and the log under /__velmora/, which no request to S3 can name: a bucket
// name neither starts with '_' nor holds "__". These requests are not signed (the proxy listens on
// loopback only) and never reach s3rver.
//   PUT    /__velmora/faults/<bucket>  body: JSON object merged into the modes -> 200, the modes
//   GET    /__velmora/faults/<bucket>  -> 200, the modes
//   GET    /__velmora/log/<bucket>     -> 200, the records (X-Velmora-Dropped-Records: how many of
//                                         the oldest were dropped past the limit)
//   DELETE /__velmora/log/<bucket>     -> 204, the log is empty
const CONTROL_PREFIX = '/__velmora/';
const CONTROL_BODY_LIMIT = 64 * 1024;

function isControl(rawPath) {
  return rawPath.startsWith(CONTROL_PREFIX);
}

function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
    ...headers,
  });
  res.end(body);
}

async function control(req, res, rawPath, expectsContinue) {
  if (expectsContinue) res.writeContinue();
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of req) {
      size += chunk.length;
      if (size <= CONTROL_BODY_LIMIT) chunks.push(chunk);
    }
  } catch {
    res.destroy();
    return;
  }
  const answer = (status, value, headers) => {
    if (status >= 400) console.error(`${new Date().toISOString()} ${req.method} ${req.url} -> ${status}: ${value.error}`);
    sendJson(res, status, value, headers);
  };
  if (size > CONTROL_BODY_LIMIT) return answer(413, { error: 'the body is too large' });
  const match = /^\/__velmora\/(faults|log)\/([^/?]+)$/.exec(rawPath);
  if (!match) return answer(404, { error: `no such control resource: ${rawPath}` });
  const [, resource, encodedBucket] = match;
  const state = bucketState(decodeOr(encodedBucket));
  if (resource === 'faults' && req.method === 'PUT') {
    let change;
    try {
      change = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      changeFaults(state, change);
    } catch (err) {
      return answer(400, { error: `bad modes: ${err.message}` });
    }
    console.error(`${new Date().toISOString()} modes of ${decodeOr(encodedBucket)}: ${JSON.stringify(state.faults)}`);
    return answer(200, state.faults);
  }
  if (resource === 'faults' && req.method === 'GET') return answer(200, state.faults);
  if (resource === 'log' && req.method === 'GET') {
    return answer(200, state.log, { 'X-Velmora-Dropped-Records': String(state.droppedRecords) });
  }
  if (resource === 'log' && req.method === 'DELETE') {
    state.log = [];
    state.droppedRecords = 0;
    res.writeHead(204);
    res.end();
    return;
  }
  return answer(405, { error: `${req.method} is not allowed on ${rawPath}` });
}

async function handle(req, res, expectsContinue) {
  const arrived = performance.now();
  const queryStart = req.url.indexOf('?');
  const rawPath = queryStart < 0 ? req.url : req.url.slice(0, queryStart);
  const rawQuery = queryStart < 0 ? '' : req.url.slice(queryStart + 1);
  if (isControl(rawPath)) {
    await control(req, res, rawPath, expectsContinue);
    return;
  }
  const target = splitTarget(rawPath);
  const key = decodeOr(target.key);
  // A request for no bucket (ListBuckets) has no modes and no log.
  const state = target.bucket === '' ? null : bucketState(decodeOr(target.bucket));
  if (state) {
    logRequest(state, req, key, rawQuery, res);
    if (state.faults.stallAll > 0) {
      await stall(req, state, 'stallAll', arrived);
      if (res.destroyed) return;
    }
  }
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
  const query = parseQuery(rawQuery);
  if (state && req.method === 'PUT' && key !== '' && holdsKey(state, key)) {
    console.error(`${new Date().toISOString()} ${req.method} ${req.url} held until released (holdWrites)`);
    await waitWhile(state, () => holdsKey(state, key));
    if (res.destroyed) {
      if (body && body.file) fs.promises.unlink(body.file).catch(() => {});
      return;
    }
    console.error(`${new Date().toISOString()} ${req.method} ${req.url} released (holdWrites)`);
  }
  if (req.method === 'POST' && key === '' && 'delete' in query) {
    await deleteObjects(req, res, body, decodeOr(target.bucket));
    return;
  }
  if (isObjectWrite(req, rawPath, query)) {
    await withKeyLock(`${target.bucket}/${target.key}`, () => faultyWrite(state, req, res, body, rawPath, key));
    return;
  }
  if (state && req.method === 'GET' && key === '' && state.faults.stallListings > 0) {
    await stall(req, state, 'stallListings', performance.now());
    if (res.destroyed) return;
  }
  if (req.method === 'GET' && target.key === '' && 'encoding-type' in query) {
    if (query['encoding-type'] !== 'url') {
      sendError(req, res, new S3Failure(400, 'InvalidArgument', 'Invalid Encoding Method specified in Request',
        { ArgumentName: 'encoding-type', ArgumentValue: String(query['encoding-type']) }), false);
      return;
    }
    await forward(req, res, body, { rewrite: encodeListing });
    return;
  }
  const cutAfter = state && req.method === 'GET' && key !== '' ? state.faults.cutReads : 0;
  await forward(req, res, body, { cutAfter });
}

const server = http.createServer({ keepAlive: true, requestTimeout: 0, headersTimeout: 60000 });
server.keepAliveTimeout = 30000;
function handleSafely(req, res, expectsContinue) {
  handle(req, res, expectsContinue).catch((err) => {
    sendError(req, res, new S3Failure(500, 'InternalError', String(err && err.stack)), true);
  });
}
server.on('request', (req, res) => handleSafely(req, res, false));
server.on('checkContinue', (req, res) => handleSafely(req, res, true));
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
