'use strict';
// Writes SEAL's records of every kind into a folder, with a manifest of what each
// file holds:  node write_records.js <dir>

const fs = require('fs');
const path = require('path');
const common = require('./common');

// Every object of one parameter set, as [kind, object, the messages it holds].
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
  const product = keep(evaluator.multiply(keep(encryptor.encrypt(m1)), keep(encryptor.encrypt(m2))));
  evaluator.relinearize(product, relinKeys, product);
  evaluator.rescaleToNext(product, product);
  const steps = Int32Array.from(common.ROTATION_STEPS);

  return [
    ['parms', parms],
    ['secret_key', secretKey],
    ['public_key', publicKey],
    ['public_key_seeded', keep(keygen.createPublicKeySerializable())],
    ['relin_keys', relinKeys],
    ['relin_keys_seeded', keep(keygen.createRelinKeysSerializable())],
    ['galois_keys', keep(keygen.createGaloisKeys(steps))],
    ['galois_keys_seeded', keep(keygen.createGaloisKeysSerializable(steps))],
    ['plaintext', m1, 'm1'],
    ['ct_fresh', keep(encryptor.encrypt(m1)), 'm1'],
    ['ct_symmetric_seeded', keep(encryptor.encryptSymmetricSerializable(m1)), 'm1'],
    ['ct_mul_relin_rescale', product, 'm1*m2'],
  ];
}

function writeSet(seal, set, dir) {
  const tracked = [];
  try {
    const objects = makeObjects(seal, set, tracked);
    const records = [];
    for (const [kind, object, value] of objects) {
      for (const mode of common.MODES) {
        const file = common.recordFile(set, mode, kind);
        fs.writeFileSync(path.join(dir, file), object.saveArray(seal.ComprModeType[mode]));
        records.push(value ? { file, kind, mode, value } : { file, kind, mode });
      }
    }
    const { name, n, bits, scale } = set;
    return { name, n, bits, scale, records };
  } finally {
    for (const object of tracked.reverse()) object.delete();
  }
}

async function main() {
  const dir = process.argv[2];
  if (!dir) throw new Error('usage: node write_records.js <dir>');
  fs.mkdirSync(dir, { recursive: true });
  const seal = await common.loadSeal();
  const sets = common.PARAMETER_SETS.map((set) => writeSet(seal, set, dir));
  common.writeManifest(dir, {
    writer: `node-seal ${seal.Version}`,
    messages: common.MESSAGES,
    sets,
  });
}

main().catch((error) => {
  console.error(`write_records: ${error.message}`);
  process.exit(1);
});
