'use strict';
// What the node-seal writer and checker share: parameter sets, messages, the
// manifest and the comparisons.

const fs = require('fs');
const path = require('path');

const MANIFEST = 'manifest.json';
const MODES = ['none', 'zlib', 'zstd'];
const ROTATION_STEPS = [1, -1];

// The last prime is the special prime; data starts one level below it. Tolerances
// are the largest slot errors each comparison allows: a few times the noise of SEAL's
// own fresh encryptions, and at N = 4096 room for SEAL's own key switches with the
// 40-bit special prime (up to about 0.5). A record read wrongly is off by far more.
const PARAMETER_SETS = [
  {
    name: 'n4096', n: 4096, bits: [40, 20, 40], scale: 2 ** 20,
    tolerance: { encoding: 1e-3, fresh: 0.03, product: 10, rotation: 2 },
  },
  {
    name: 'n8192', n: 8192, bits: [60, 40, 40, 60], scale: 2 ** 40,
    tolerance: { encoding: 1e-8, fresh: 1e-7, product: 1e-4, rotation: 1e-5 },
  },
];

// value[i] = (((i * step + offset) mod 1000) / 1000 - 0.5) * amplitude. Neighbouring
// slots of m1 differ by at least 8, far above the noise of a key switch at scale
// 2^20 (up to about 0.5), so a rotation by a wrong step or direction cannot pass.
const MESSAGES = {
  m1: { step: 7919, offset: 0, amplitude: 100 },
  m2: { step: 104729, offset: 13, amplitude: 100 },
};

// The node-seal releases the cross-tests run, by their name in package.json: 6.0.3
// (SEAL 4.1, writes version 4.1) and 4.5.7 under an alias (SEAL 3.6, writes 3.6).
// 4.5.7 leaves key switching out at N = 8192 to keep the test short; its records and
// keys at N = 4096 and its ciphertexts and public keys at N = 8192 cover the format.
const KEY_SWITCHING_KINDS = ['relin_keys', 'relin_keys_seeded', 'galois_keys', 'galois_keys_seeded'];
const DEFAULT_PACKAGE = 'node-seal';
const PACKAGES = {
  'node-seal': { skipped: {} },
  'node-seal-3.6': { skipped: { n8192: KEY_SWITCHING_KINDS } },
};

function packageNamed(name = DEFAULT_PACKAGE) {
  if (!Object.prototype.hasOwnProperty.call(PACKAGES, name)) {
    throw new Error(`unknown package "${name}" (known: ${Object.keys(PACKAGES).join(', ')})`);
  }
  return name;
}

// The kinds a package leaves out of a parameter set, each with the reason.
function skippedKinds(name, set) {
  const kinds = PACKAGES[packageNamed(name)].skipped[set.name] ?? [];
  return kinds.map((kind) => ({ kind, reason: `left out for ${name} at N = ${set.n}, to keep the test short` }));
}

// { seal, label }: the package's SEAL module and its name and release, such as
// "node-seal 4.5.7" (4.5.7 has no seal.Version).
async function loadSeal(name = DEFAULT_PACKAGE) {
  packageNamed(name);
  let factory, release;
  try {
    factory = require(name);
    release = require(`${name}/package.json`);
  } catch (error) {
    throw new Error(
      `${name} is not installed in ${__dirname}/node_modules (${error.message}); ` +
        'run scripts/install-deps.sh');
  }
  return { seal: await factory(), label: `${release.name} ${release.version}` };
}

// The version a record's header states, as "3.6".
function recordVersion(bytes) {
  if (bytes.length < 16 || bytes[0] !== 0x5e || bytes[1] !== 0xa1 || bytes[2] !== 16) {
    throw new Error('no SEAL record header');
  }
  return `${bytes[3]}.${bytes[4]}`;
}

// The version in the headers a SEAL module writes.
function writtenVersion(seal) {
  const parms = seal.EncryptionParameters(seal.SchemeType.ckks);
  try {
    return recordVersion(parms.saveArray(seal.ComprModeType.none));
  } finally {
    parms.delete();
  }
}

function recordFile(set, mode, kind) {
  return `${set.name}_${mode}_${kind}.bin`;
}

// The unseeded record that holds the same kind of object as a seeded one.
function unseededTwin(kind) {
  if (kind === 'ct_symmetric_seeded') return 'ct_fresh';
  return kind.endsWith('_seeded') ? kind.slice(0, -'_seeded'.length) : null;
}

function messageValues(definition, slots) {
  const values = new Float64Array(slots);
  for (let i = 0; i < slots; i++) {
    // i * step stays far below 2^53: exact in doubles.
    const phase = ((i * definition.step + definition.offset) % 1000) / 1000;
    values[i] = (phase - 0.5) * definition.amplitude;
  }
  return values;
}

// An expression such as "m1" or "m1*m2" over the manifest's messages.
function expectedValues(expression, messages, slots) {
  const names = expression.split('*');
  const result = new Float64Array(slots).fill(1);
  for (const name of names) {
    if (!Object.prototype.hasOwnProperty.call(messages, name)) {
      throw new Error(`unknown message "${name}" in "${expression}"`);
    }
    const values = messageValues(messages[name], slots);
    for (let i = 0; i < slots; i++) result[i] *= values[i];
  }
  return result;
}

// rotate_vector by `step` moves slot i to slot i - step.
function rotated(values, step) {
  const slots = values.length;
  const result = new Float64Array(slots);
  for (let i = 0; i < slots; i++) {
    result[i] = values[(((i + step) % slots) + slots) % slots];
  }
  return result;
}

// The largest slot error; NaN (or a length mismatch) is an infinite error.
function maxError(got, want) {
  if (got.length < want.length) return Infinity;
  let worst = 0;
  for (let i = 0; i < want.length; i++) {
    const error = Math.abs(got[i] - want[i]);
    if (!(error <= worst)) worst = Number.isNaN(error) ? Infinity : error;
  }
  return worst;
}

function readManifest(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, MANIFEST), 'utf8'));
}

function writeManifest(dir, manifest) {
  fs.writeFileSync(path.join(dir, MANIFEST), `${JSON.stringify(manifest, null, 2)}\n`);
}

module.exports = {
  DEFAULT_PACKAGE,
  MANIFEST,
  MESSAGES,
  MODES,
  PARAMETER_SETS,
  ROTATION_STEPS,
  expectedValues,
  loadSeal,
  maxError,
  messageValues,
  readManifest,
  recordFile,
  recordVersion,
  rotated,
  skippedKinds,
  unseededTwin,
  writeManifest,
  writtenVersion,
};
