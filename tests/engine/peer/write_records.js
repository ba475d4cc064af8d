'use strict';
// Writes SEAL's records of every kind into a folder, with a manifest of what each
// file holds and the version its headers state:
//   node write_records.js <dir> [package]   (package: node-seal, the default, or node-seal-3.6)

const fs = require('fs');
const path = require('path');
const common = require('./common');

// Every object of one parameter set, as [kind, make the object, the messages it
// holds]; an object is made only when its kind is written.
function makeObjects(seal, set, tracked) {
  const keep = (object) => {
    tracked.push(object);
    return object;
  };
  const parms = keep(seal.EncryptionParameters(seal.SchemeType.ckks));
  parms.setPolyModulusDegree(set.n);
  parms.setCoeffModulus(keep(seal.CoeffModulus.Create(set.n, Int32Array.from(set.bits))));
  const context = keep(seal.Context(parms, true, seal.SecurityLevel.tc128));
  if (!context.parametersSet()) throw new Error(`${set.name}: node-seal refuses the parameters`);

  const keygen = keep(seal.KeyGenerator(context));
  const secretKey = keep(keygen.secretKey());
  const publicKey = keep(keygen.createPublicKey());
  const relinKeys = keep(keygen.createRelinKeys());
  const encoder = keep(seal.CKKSEncoder(context));
  const encryptor = keep(seal.Encryptor(context, publicKey, secretKey));
  const evaluator = keep(seal.Evaluator(context));
  const slots = encoder.slotCount;

  const m1 = keep(encoder.encode(common.messageValues(common.MESSAGES.m1, slots), set.scale));
  const m2 = keep(encoder.encode(common.messageValues(common.MESSAGES.m2, slots), set.scale));
  const steps = Int32Array.from(common.ROTATION_STEPS);
  const product = () => {
    const result = keep(evaluator.multiply(keep(encryptor.encrypt(m1)), keep(encryptor.encrypt(m2))));
    evaluator.relinearize(result, relinKeys, result);
    evaluator.rescaleToNext(result, result);
    return result;
  };

  return [
    ['parms', () => parms],
    ['secret_key', () => secretKey],
    ['public_key', () => publicKey],
    ['public_key_seeded', () => keep(keygen.createPublicKeySerializable())],
    ['relin_keys', () => relinKeys],
    ['relin_keys_seeded', () => keep(keygen.createRelinKeysSerializable())],
    ['galois_keys', () => keep(keygen.createGaloisKeys(steps))],
    ['galois_keys_seeded', () => keep(keygen.createGaloisKeysSerializable(steps))],
    ['plaintext', () => m1, 'm1'],
    ['ct_fresh', () => keep(encryptor.encrypt(m1)), 'm1'],
    ['ct_symmetric_seeded', () => keep(encryptor.encryptSymmetricSerializable(m1)), 'm1'],
    ['ct_mul_relin_rescale', product, 'm1*m2'],
  ];
}

// Each object is saved once per mode: the three files hold the same object (a
// seeded form the same seed).
function writeSet(seal, packageName, set, dir) {
  const tracked = [];
  try {
    const omitted = common.skippedKinds(packageName, set);
    const records = [];
    for (const [kind, make, value] of makeObjects(seal, set, tracked)) {
      if (omitted.some((entry) => entry.kind === kind)) continue;
      const object = make();
      for (const mode of common.MODES) {
        const file = common.recordFile(set, mode, kind);
        fs.writeFileSync(path.join(dir, file), object.saveArray(seal.ComprModeType[mode]));
        records.push(value ? { file, kind, mode, value } : { file, kind, mode });
      }
    }
    const { name, n, bits, scale } = set;
    return { name, n, bits, scale, omitted, records };
  } finally {
    for (const object of tracked.reverse()) object.delete();
  }
}

async function main() {
  const [dir, packageName = common.DEFAULT_PACKAGE] = process.argv.slice(2);
  if (!dir) throw new Error('usage: node write_records.js <dir> [package]');
  fs.mkdirSync(dir, { recursive: true });
  const { seal, label } = await common.loadSeal(packageName);
  const sets = common.PARAMETER_SETS.map((set) => writeSet(seal, packageName, set, dir));
  common.writeManifest(dir, {
    writer: label,
    version: common.writtenVersion(seal),
    messages: common.MESSAGES,
    sets,
  });
}

main().catch((error) => {
  console.error(`write_records: ${error.message}`);
  process.exit(1);
});
