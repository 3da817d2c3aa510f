// The independent side of the ML-KEM-768 cross-check. Reads one command a line on stdin and
// answers one line each, all values in hex:
//   keygen <seed64>        -> <ek> <dk>
//   encaps <ek> <msg32>    -> <ct> <ss>
//   decaps <ct> <dk>       -> <ss>
const { ml_kem768 } = require('@noble/post-quantum/ml-kem');
const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const out = [];
for (const line of require('fs').readFileSync(0, 'utf8').split('\n')) {
  const [cmd, a, b] = line.trim().split(/\s+/);
  if (!cmd) continue;
  if (cmd === 'keygen') {
    const k = ml_kem768.keygen(bin(a));
    out.push(`${hex(k.publicKey)} ${hex(k.secretKey)}`);
  } else if (cmd === 'encaps') {
    const e = ml_kem768.encapsulate(bin(a), bin(b));
    out.push(`${hex(e.cipherText)} ${hex(e.sharedSecret)}`);
  } else if (cmd === 'decaps') {
    out.push(hex(ml_kem768.decapsulate(bin(a), bin(b))));
  } else {
    throw new Error(`unknown command ${cmd}`);
  }
}
process.stdout.write(out.join('\n') + '\n');
