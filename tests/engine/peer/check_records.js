'use strict';
// Loads every record of a folder written by another implementation, as its
// manifest lists them, and decrypts or computes with each:
//   node check_records.js <dir> [package]   (package: node-seal, the default, or node-seal-3.6)
// Exits with status 1 when any record fails.

const fs = require('fs');
const path = require('path');
const common = require('./common');

// Which node-seal type loads each kind, and how the checker uses it.
const KINDS = {
  parms: { use: 'useParms' },
  secret_key: { type: 'SecretKey', use: 'useSecretKey' },
  public_key: { type: 'PublicKey', use: 'usePublicKey' },
  public_key_seeded: { type: 'PublicKey', use: 'usePublicKey' },
  relin_keys: { type: 'RelinKeys', use: 'useRelinKeys' },
  relin_keys_seeded: { type: 'RelinKeys', use: 'useRelinKeys' },
  galois_keys: { type: 'GaloisKeys', use: 'useGaloisKeys' },
  galois_keys_seeded: { type: 'GaloisKeys', use: 'useGaloisKeys' },
  plaintext: { type: 'PlainText', use: 'usePlaintext' },
  ct_fresh: { type: 'CipherText', use: 'useCiphertext' },
  ct_symmetric_seeded: { type: 'CipherText', use: 'useCiphertext' },
  ct_mul_relin_rescale: { type: 'CipherText', use: 'useCiphertext' },
};

// The context and the secret key come first: every other check needs them.
function setupOrder(record) {
  return { parms: 0, secret_key: 1 }[record.kind] ?? 2;
}

function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}

function primesOf(parms) {
  return Array.from(parms.coeffModulus, (prime) => prime.toString());
}

class Checker {
  constructor(seal, packageName, dir, manifest) {
    this.seal = seal;
    this.packageName = packageName;
    this.dir = dir;
    this.manifest = manifest;
    // Where reader and writer write the same version, a record saved again gives
    // the writer's bytes.
    this.version = common.writtenVersion(seal);
    this.sameVersion = manifest.version === this.version;
    this.passed = 0;
    this.failed = 0;
    this.identical = 0;
    this.tracked = [];
  }

  // node-seal objects live in the WebAssembly heap until deleted.
  keep(object) {
    this.tracked.push(object);
    return object;
  }

  release() {
    for (const object of this.tracked.reverse()) object.delete();
    this.tracked = [];
  }

  pass(label, note) {
    this.passed++;
    console.log(`ok   ${label}${note ? `: ${note}` : ''}`);
  }

  fail(label, message, count = 1) {
    this.failed += count;
    console.log(`FAIL ${label}: ${message}`);
  }

  read(file) {
    return new Uint8Array(fs.readFileSync(path.join(this.dir, file)));
  }

  checkSet(set) {
    const own = common.PARAMETER_SETS.find((candidate) => candidate.name === set.name);
    if (!own || own.n !== set.n || own.bits.join() !== set.bits.join() || own.scale !== set.scale) {
      this.fail(set.name, `unknown parameter set ${JSON.stringify({ n: set.n, bits: set.bits, scale: set.scale })}`);
      return;
    }
    this.set = own;
    // Left out: what the writer says it left out, and what this package skips.
    const omitted = new Map((set.omitted ?? []).map((entry) => [entry.kind, entry.reason]));
    const skipped = common.skippedKinds(this.packageName, own).filter((entry) => !omitted.has(entry.kind));
    for (const { kind, reason } of skipped) omitted.set(kind, reason);
    const records = set.records.filter((record) => !skipped.some((entry) => entry.kind === record.kind));
    this.checkComplete(set.name, records, omitted);
    const modes = [...new Set(records.map((record) => record.mode))];
    for (const mode of modes) {
      const ofMode = records.filter((record) => record.mode === mode);
      this.checkMode(ofMode.sort((a, b) => setupOrder(a) - setupOrder(b)), records);
    }
  }

  // Every kind in every mode, unless it is left out, and why.
  checkComplete(setName, records, omitted) {
    for (const [kind, reason] of omitted) console.log(`skip ${setName} ${kind}: ${reason}`);
    for (const mode of common.MODES) {
      const written = new Set(records.filter((record) => record.mode === mode).map((record) => record.kind));
      const missing = Object.keys(KINDS).filter((kind) => !written.has(kind) && !omitted.has(kind));
      if (missing.length > 0) this.fail(`${setName} ${mode}`, `not written: ${missing.join(', ')}`, missing.length);
    }
  }

  checkMode(records, allRecords) {
    this.context = null;
    this.decryptor = null;
    const unchecked = [];
    try {
      for (const record of records) {
        const missing = this.missingSetup(record);
        if (missing) {
          unchecked.push(record.kind);
          continue;
        }
        const label = `${this.set.name} ${record.mode} ${record.kind}`;
        try {
          this.pass(label, this.checkRecord(record, allRecords));
        } catch (error) {
          this.fail(label, error.message || String(error));
        }
      }
      if (unchecked.length > 0) {
        const reason = this.context ? 'no secret key loaded' : 'no parameters loaded';
        this.fail(`${this.set.name} ${records[0].mode}`, `${reason}, not checked: ${unchecked.join(', ')}`, unchecked.length);
      }
    } finally {
      this.release();
    }
  }

  // The parameters and the secret key of the same mode come first.
  missingSetup(record) {
    if (record.kind === 'parms') return false;
    if (record.kind === 'secret_key') return !this.context;
    return !this.decryptor;
  }

  checkRecord(record, allRecords) {
    const kind = KINDS[record.kind];
    if (!kind) throw new Error(`unknown kind "${record.kind}"`);
    const bytes = this.read(record.file);
    this.checkVersion(bytes);
    const object = this.loadAs(kind, bytes);
    const notes = [this[kind.use](object, record)];
    notes.push(this.compareSavedAgain(record, object, bytes, allRecords));
    notes.push(this.checkSeededSize(record, bytes, allRecords));
    return notes.filter(Boolean).join('; ');
  }

  // The outer header states the version the writer's manifest gives. Only the outer
  // header is read here: node-seal's load checks that each nested one holds a version
  // it reads, not that it is the manifest's (seal_peer check reads them all).
  checkVersion(bytes) {
    const version = common.recordVersion(bytes);
    if (version !== this.manifest.version) {
      throw new Error(`the header says version ${version}, the manifest ${this.manifest.version}`);
    }
  }

  loadAs(kind, bytes) {
    return kind.type ? this.load(kind.type, bytes) : this.loadParms(bytes);
  }

  load(type, bytes) {
    const object = this.keep(this.seal[type]());
    object.loadArray(this.context, bytes);
    return object;
  }

  loadParms(bytes) {
    const parms = this.keep(this.seal.EncryptionParameters(this.seal.SchemeType.ckks));
    parms.loadArray(bytes);
    return parms;
  }

  // Saved again uncompressed by this reader, in whatever version it writes, a
  // compressed record gives what its uncompressed twin gives (seeded forms: the
  // same seed, expanded the same way). Where reader and writer write the same
  // version, an uncompressed record that is not a seeded form gives the file's bytes.
  compareSavedAgain(record, object, bytes, allRecords) {
    const savedAgain = (loaded) => loaded.saveArray(this.seal.ComprModeType.none);
    if (record.mode === 'none') {
      if (!this.sameVersion || common.unseededTwin(record.kind)) return '';
      if (!sameBytes(savedAgain(object), bytes)) throw new Error('saved again, it differs from the file');
      this.identical++;
      return 'saved again to the same bytes';
    }
    const twin = allRecords.find((other) => other.mode === 'none' && other.kind === record.kind);
    if (!twin) return '';
    const twinObject = this.loadAs(KINDS[record.kind], this.read(twin.file));
    if (!sameBytes(savedAgain(object), savedAgain(twinObject))) {
      throw new Error(`saved again uncompressed, it differs from ${twin.file} saved again`);
    }
    return `same object as ${twin.file}`;
  }

  // A seeded record leaves out one of its two polynomials.
  checkSeededSize(record, bytes, allRecords) {
    const twinKind = common.unseededTwin(record.kind);
    if (record.mode !== 'none' || !twinKind) return '';
    const twin = allRecords.find((other) => other.mode === 'none' && other.kind === twinKind);
    if (!twin) return '';
    const twinSize = fs.statSync(path.join(this.dir, twin.file)).size;
    if (!(bytes.length < 0.6 * twinSize)) {
      throw new Error(`${bytes.length} bytes, not in seeded form (${twin.file} has ${twinSize})`);
    }
    return `seeded (${bytes.length} of ${twinSize} bytes)`;
  }

  compare(got, want, tolerance) {
    const error = common.maxError(got, want);
    const note = `max error ${error.toExponential(2)} (tolerance ${tolerance.toExponential(0)})`;
    if (!(error <= tolerance)) throw new Error(note);
    return note;
  }

  // What the writer's records hold, from the manifest's messages.
  expected(expression) {
    return common.expectedValues(expression, this.manifest.messages, this.set.n / 2);
  }

  // The checker encrypts its own messages to try the keys.
  own(expression) {
    return common.expectedValues(expression, common.MESSAGES, this.set.n / 2);
  }

  decrypted(ciphertext) {
    return this.encoder.decode(this.keep(this.decryptor.decrypt(ciphertext)));
  }

  encrypted(expression, encryptor = this.encryptor) {
    const plain = this.keep(this.encoder.encode(this.own(expression), this.set.scale));
    return this.keep(encryptor.encrypt(plain));
  }

  useParms(parms) {
    const seal = this.seal;
    const primes = primesOf(parms);
    if (parms.scheme !== seal.SchemeType.ckks || parms.polyModulusDegree !== this.set.n) {
      throw new Error(`not CKKS with degree ${this.set.n}`);
    }
    const reference = this.keep(seal.EncryptionParameters(seal.SchemeType.ckks));
    reference.setPolyModulusDegree(this.set.n);
    reference.setCoeffModulus(this.keep(seal.CoeffModulus.Create(this.set.n, Int32Array.from(this.set.bits))));
    if (primes.join() !== primesOf(reference).join()) {
      throw new Error(`primes ${primes.join(', ')}, CoeffModulus.Create gives ${primesOf(reference).join(', ')}`);
    }
    const context = this.keep(seal.Context(parms, true, seal.SecurityLevel.tc128));
    if (!context.parametersSet()) throw new Error('node-seal refuses the parameters');
    this.context = context;
    return `N = ${this.set.n}, primes ${primes.join(', ')}`;
  }

  // The checker's own public key, from the secret key, encrypts the inputs of
  // the key-switching checks.
  useSecretKey(secretKey) {
    const seal = this.seal;
    this.encoder = this.keep(seal.CKKSEncoder(this.context));
    this.evaluator = this.keep(seal.Evaluator(this.context));
    this.decryptor = this.keep(seal.Decryptor(this.context, secretKey));
    const keygen = this.keep(seal.KeyGenerator(this.context, secretKey));
    this.encryptor = this.keep(seal.Encryptor(this.context, this.keep(keygen.createPublicKey())));
    return this.compare(this.decrypted(this.encrypted('m1')), this.own('m1'), this.set.tolerance.fresh);
  }

  usePublicKey(publicKey) {
    const encryptor = this.keep(this.seal.Encryptor(this.context, publicKey));
    return this.compare(this.decrypted(this.encrypted('m2', encryptor)), this.own('m2'), this.set.tolerance.fresh);
  }

  useRelinKeys(relinKeys) {
    const product = this.keep(this.evaluator.multiply(this.encrypted('m1'), this.encrypted('m2')));
    this.evaluator.relinearize(product, relinKeys, product);
    this.evaluator.rescaleToNext(product, product);
    if (product.size !== 2) throw new Error(`relinearized to size ${product.size}`);
    return this.compare(this.decrypted(product), this.own('m1*m2'), this.set.tolerance.product);
  }

  useGaloisKeys(galoisKeys) {
    const input = this.encrypted('m1');
    const notes = common.ROTATION_STEPS.map((step) => {
      const result = this.keep(this.evaluator.rotateVector(input, step, galoisKeys));
      const want = common.rotated(this.own('m1'), step);
      return `step ${step} ${this.compare(this.decrypted(result), want, this.set.tolerance.rotation)}`;
    });
    return notes.join(', ');
  }

  usePlaintext(plain, record) {
    if (plain.scale !== this.set.scale) throw new Error(`scale ${plain.scale}, expected ${this.set.scale}`);
    return this.compare(this.encoder.decode(plain), this.expected(record.value), this.set.tolerance.encoding);
  }

  useCiphertext(ciphertext, record) {
    const tolerance = record.value.includes('*') ? this.set.tolerance.product : this.set.tolerance.fresh;
    return this.compare(this.decrypted(ciphertext), this.expected(record.value), tolerance);
  }
}

async function main() {
  const [dir, packageName = common.DEFAULT_PACKAGE] = process.argv.slice(2);
  if (!dir) throw new Error('usage: node check_records.js <dir> [package]');
  const manifest = common.readManifest(dir);
  if (typeof manifest.version !== 'string') throw new Error('the manifest states no record version');
  const { seal, label } = await common.loadSeal(packageName);
  const checker = new Checker(seal, packageName, dir, manifest);
  console.log(`checking the records of ${manifest.writer} (version ${manifest.version}) in ${dir} ` +
    `with ${label} (version ${checker.version})`);
  if (checker.sameVersion) console.log('uncompressed records that are not seeded forms must save again to their bytes');
  for (const set of manifest.sets) checker.checkSet(set);
  for (const { name } of common.PARAMETER_SETS) {
    if (!manifest.sets.some((set) => set.name === name)) checker.fail(name, 'no records of this parameter set');
  }
  console.log(`${label} checked ${checker.passed + checker.failed} records, ${checker.failed} failing; ` +
    `${checker.identical} saved again to the writer's bytes`);
  return checker.failed === 0 ? 0 : 1;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`check_records: ${error.message}`);
    process.exit(1);
  },
);
