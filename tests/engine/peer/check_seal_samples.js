'use strict';
// Developer check: SEAL 4.4's sample records, relabelled as version 4.1 (the only
// minor version node-seal's SEAL 4.1 accepts; the bodies are the same), go
// through check_records.js:
//   node check_seal_samples.js <folder of <set>_<mode>_<kind>.bin and manifest.json>
// Compressed records are unpacked and packed again, zstd ones with the zstd tool.

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const common = require('./common');

const MAGIC = [0x5e, 0xa1];
const HEADER_SIZE = 16;
// The samples' messages at amplitude 1.
const SAMPLE_MESSAGES = {
  m1: { step: 7919, offset: 0, amplitude: 1 },
  m2: { step: 104729, offset: 13, amplitude: 1 },
};
const VALUES = { plaintext: 'm1', ct_fresh: 'm1', ct_symmetric_seeded: 'm1', ct_mul_relin_rescale: 'm1*m2' };

function zstd(args, input) {
  const result = childProcess.spawnSync('zstd', ['-q', '-c', ...args], { input, maxBuffer: 1 << 30 });
  if (result.error || result.status !== 0) {
    throw new Error(`zstd ${args.join(' ')} failed: ${result.error || result.stderr}`);
  }
  return result.stdout;
}

const CODECS = {
  none: { unpack: (bytes) => bytes, pack: (bytes) => bytes },
  zlib: { unpack: (bytes) => zlib.inflateSync(bytes), pack: (bytes) => zlib.deflateSync(bytes) },
  zstd: { unpack: (bytes) => zstd(['-d'], bytes), pack: (bytes) => zstd(['-3'], bytes) },
};

// Nested records are found by their uncompressed 4.4 header prefix; eight fixed
// bytes do not turn up by chance in these few megabytes of residues.
function relabelNested(body) {
  const prefix = Buffer.from([...MAGIC, HEADER_SIZE, 4, 4, 0, 0, 0]);
  for (let at = body.indexOf(prefix); at >= 0; at = body.indexOf(prefix, at + 1)) body[at + 4] = 1;
}

function relabel(record, mode) {
  if (record[0] !== MAGIC[0] || record[1] !== MAGIC[1] || record[3] !== 4) throw new Error('not a SEAL 4 record');
  const body = Buffer.from(CODECS[mode].unpack(record.subarray(HEADER_SIZE)));
  relabelNested(body);
  const packed = CODECS[mode].pack(body);
  const header = Buffer.from(record.subarray(0, HEADER_SIZE));
  header[4] = 1;
  header.writeBigUInt64LE(BigInt(HEADER_SIZE + packed.length), 8);
  return Buffer.concat([header, packed]);
}

// Kinds the samples leave out.
const SAMPLE_OMISSIONS = {
  n8192: ['relin_keys', 'relin_keys_seeded', 'galois_keys', 'galois_keys_seeded'],
};

function relabelFolder(source, target) {
  const sampleManifest = JSON.parse(fs.readFileSync(path.join(source, 'manifest.json'), 'utf8'));
  const sets = new Map();
  for (const file of fs.readdirSync(source).sort()) {
    const match = /^(n\d+)_(none|zlib|zstd)_(\w+)\.bin$/.exec(file);
    if (!match) continue;
    const [, setName, mode, kind] = match;
    const own = common.PARAMETER_SETS.find((set) => set.name === setName);
    if (!own) throw new Error(`${file}: unknown parameter set`);
    fs.writeFileSync(path.join(target, file), relabel(fs.readFileSync(path.join(source, file)), mode));
    if (!sets.has(setName)) {
      const { name, n, bits, scale } = own;
      const omitted = (SAMPLE_OMISSIONS[setName] ?? []).map((kind) => ({ kind, reason: 'not in the samples' }));
      sets.set(setName, { name, n, bits, scale, omitted, records: [] });
    }
    const value = VALUES[kind];
    sets.get(setName).records.push(value ? { file, kind, mode, value } : { file, kind, mode });
  }
  common.writeManifest(target, {
    writer: `${sampleManifest.generator}, relabelled 4.1`,
    messages: SAMPLE_MESSAGES,
    sets: [...sets.values()],
  });
}

function main() {
  const source = process.argv[2];
  if (!source) throw new Error('usage: node check_seal_samples.js <folder of SEAL sample records>');
  const target = fs.mkdtempSync(path.join(os.tmpdir(), 'seal-samples-'));
  try {
    relabelFolder(source, target);
    const checker = path.join(__dirname, 'check_records.js');
    return childProcess.spawnSync(process.execPath, [checker, target], { stdio: 'inherit' }).status ?? 1;
  } finally {
    fs.rmSync(target, { recursive: true, force: true });
  }
}

try {
  process.exitCode = main();
} catch (error) {
  console.error(`check_seal_samples: ${error.message}`);
  process.exitCode = 1;
}
