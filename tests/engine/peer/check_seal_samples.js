'use strict';
// Developer check: SEAL's sample records go through check_records.js:
//   node check_seal_samples.js <folder of <set>_<mode>_<kind>.bin and manifest.json> [package]
// SEAL 3.6's samples go as they are (both node-seal releases read 3.6). SEAL 4.4's are
// relabelled as version 4.1, the only 4.x version node-seal 6.0.3 (SEAL 4.1) accepts (the
// bodies are the same); node-seal 4.5.7 (SEAL 3.6) reads no 4.x record. Compressed records
// are unpacked and packed again for that, zstd ones with the zstd tool.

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

function versionOf(text) {
  return text.split('.').map(Number);
}

// Nested records are found by their uncompressed header prefix; eight fixed bytes do
// not turn up by chance in these few megabytes of residues.
function relabelNested(body, from, to) {
  const prefix = Buffer.from([...MAGIC, HEADER_SIZE, ...versionOf(from), 0, 0, 0]);
  for (let at = body.indexOf(prefix); at >= 0; at = body.indexOf(prefix, at + 1)) body[at + 4] = versionOf(to)[1];
}

// A 4.x record as version `to` (4.y): only the minor version changes.
function relabel(record, mode, from, to) {
  if (from === to) return record;
  const body = Buffer.from(CODECS[mode].unpack(record.subarray(HEADER_SIZE)));
  relabelNested(body, from, to);
  const packed = CODECS[mode].pack(body);
  const header = Buffer.from(record.subarray(0, HEADER_SIZE));
  header[4] = versionOf(to)[1];
  header.writeBigUInt64LE(BigInt(HEADER_SIZE + packed.length), 8);
  return Buffer.concat([header, packed]);
}

// The version node-seal gets the samples in: 3.6 as they are, 4.x as the 4.x version
// the package writes.
function targetVersion(sampleVersion, readerVersion) {
  if (sampleVersion === '3.6' || sampleVersion === readerVersion) return sampleVersion;
  if (versionOf(sampleVersion)[0] === 4 && versionOf(readerVersion)[0] === 4) return readerVersion;
  throw new Error(`samples of version ${sampleVersion}: a reader that writes ${readerVersion} reads none of them`);
}

// Kinds the samples leave out.
const SAMPLE_OMISSIONS = {
  n8192: ['relin_keys', 'relin_keys_seeded', 'galois_keys', 'galois_keys_seeded'],
};

function relabelFolder(source, target, readerVersion) {
  const sampleManifest = JSON.parse(fs.readFileSync(path.join(source, 'manifest.json'), 'utf8'));
  const sets = new Map();
  let sampleVersion = null;
  let version = null;
  for (const file of fs.readdirSync(source).sort()) {
    const match = /^(n\d+)_(none|zlib|zstd)_(\w+)\.bin$/.exec(file);
    if (!match) continue;
    const [, setName, mode, kind] = match;
    const own = common.PARAMETER_SETS.find((set) => set.name === setName);
    if (!own) throw new Error(`${file}: unknown parameter set`);
    const record = fs.readFileSync(path.join(source, file));
    if (sampleVersion === null) {
      sampleVersion = common.recordVersion(record);
      version = targetVersion(sampleVersion, readerVersion);
    }
    if (common.recordVersion(record) !== sampleVersion) throw new Error(`${file}: not version ${sampleVersion}`);
    fs.writeFileSync(path.join(target, file), relabel(record, mode, sampleVersion, version));
    if (!sets.has(setName)) {
      const { name, n, bits, scale } = own;
      const omitted = (SAMPLE_OMISSIONS[setName] ?? []).map((kind) => ({ kind, reason: 'not in the samples' }));
      sets.set(setName, { name, n, bits, scale, omitted, records: [] });
    }
    const value = VALUES[kind];
    sets.get(setName).records.push(value ? { file, kind, mode, value } : { file, kind, mode });
  }
  if (sampleVersion === null) throw new Error(`no sample records in ${source}`);
  common.writeManifest(target, {
    writer: sampleVersion === version ? sampleManifest.generator : `${sampleManifest.generator}, relabelled ${version}`,
    version,
    messages: SAMPLE_MESSAGES,
    sets: [...sets.values()],
  });
}

async function main() {
  const [source, packageName = common.DEFAULT_PACKAGE] = process.argv.slice(2);
  if (!source) throw new Error('usage: node check_seal_samples.js <folder of SEAL sample records> [package]');
  const { seal } = await common.loadSeal(packageName);
  const target = fs.mkdtempSync(path.join(os.tmpdir(), 'seal-samples-'));
  try {
    relabelFolder(source, target, common.writtenVersion(seal));
    const checker = path.join(__dirname, 'check_records.js');
    return childProcess.spawnSync(process.execPath, [checker, target, packageName], { stdio: 'inherit' }).status ?? 1;
  } finally {
    fs.rmSync(target, { recursive: true, force: true });
  }
}

main().then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    console.error(`check_seal_samples: ${error.message}`);
    process.exitCode = 1;
  },
);
