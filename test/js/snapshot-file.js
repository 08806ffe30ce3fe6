'use strict';
// Snapshot files taken apart and written back with every checksum made anew,
// for tests that edit what a file holds past its checksums.
const fs = require('fs');

// CRC-32C, as the file's checksums are made.
const CRC_TABLE = new Int32Array(256).map((_, i) => {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
  return c;
});
function crc32c(bytes) {
  let c = ~0;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

const HEADER = 128;
const BLOCK = 4 << 20;
const EMBEDDINGS = 0, LENGTHS = 1, BYTES = 2, TOKENS = 3, TERMS = 4, POSTINGS = 5, SPANS = 6;
// Format 3's sections: the int8 copy, and what recovers the original rows.
const CODES = 8, BOUNDS = 9, FACTORS = 10, ROW_CODES = 11, WHOLE = 12;

// The header's fields and the sections' bytes, to edit and write back.
function parse(file) {
  const b = fs.readFileSync(file);
  const u64 = (at) => Number(b.readBigUInt64LE(at));
  const header = {
    dimension: u64(24), capacity: u64(32), documents: u64(40), terms: u64(48), postings: u64(56),
    totalTokens: u64(64), k1: b.readDoubleLE(72), b: b.readDoubleLE(80), delta: b.readDoubleLE(88),
    version: b.readUInt32LE(8), count: b.readUInt32LE(100), flags: b.readUInt32LE(108),
  };
  const sections = [];
  for (let i = 0; i < header.count; i++) {
    const e = HEADER + i * 32;
    sections.push(Buffer.from(b.subarray(u64(e + 8), u64(e + 8) + u64(e + 16))));
  }
  return { raw: b, header, sections };
}

// Lays the sections out again, each at a 64-byte boundary, with every checksum made anew.
function write(file, { raw, header, sections }) {
  const aligned = (x) => Math.ceil(x / 64) * 64;
  const offsets = [];
  const SECTIONS = sections.length;
  let at = aligned(HEADER + SECTIONS * 32 + 4);
  for (const s of sections) {
    offsets.push(at);
    at = aligned(at + s.length);
  }
  const size = offsets[SECTIONS - 1] + sections[SECTIONS - 1].length;
  const out = Buffer.alloc(size);
  raw.copy(out, 0, 0, HEADER);
  const big = (v, o) => out.writeBigUInt64LE(BigInt(v), o);
  big(size, 16);
  big(header.dimension, 24);
  big(header.capacity, 32);
  big(header.documents, 40);
  big(header.terms, 48);
  big(header.postings, 56);
  big(header.totalTokens, 64);
  out.writeDoubleLE(header.k1, 72);
  out.writeDoubleLE(header.b, 80);
  out.writeDoubleLE(header.delta, 88);
  out.writeUInt32LE(header.version, 8);
  out.writeUInt32LE(header.count ?? SECTIONS, 100);
  out.writeUInt32LE(header.flags, 108);
  out.writeUInt32LE(crc32c(out.subarray(0, 124)), 124);
  sections.forEach((s, i) => {
    const blocks = Buffer.alloc(Math.ceil(s.length / BLOCK) * 4);
    for (let j = 0; j * BLOCK < s.length; j++) blocks.writeUInt32LE(crc32c(s.subarray(j * BLOCK, (j + 1) * BLOCK)), j * 4);
    const e = HEADER + i * 32;
    out.writeUInt32LE(i + 1, e);
    big(offsets[i], e + 8);
    big(s.length, e + 16);
    out.writeUInt32LE(crc32c(blocks), e + 24);
    s.copy(out, offsets[i]);
  });
  out.writeUInt32LE(crc32c(out.subarray(HEADER, HEADER + SECTIONS * 32)), HEADER + SECTIONS * 32);
  fs.writeFileSync(file, out);
}

// Where document d's metadata lies in the document bytes.
function metadataOf(snap, d) {
  const lengths = snap.sections[LENGTHS];
  let at = 0;
  for (let i = 0; i < d; i++) at += lengths.readUInt32LE(12 * i) + lengths.readUInt32LE(12 * i + 4) + lengths.readUInt32LE(12 * i + 8) + 3;
  const start = at + lengths.readUInt32LE(12 * d) + lengths.readUInt32LE(12 * d + 4) + 2;
  return { start, length: lengths.readUInt32LE(12 * d + 8) };
}


module.exports = { crc32c, parse, write, metadataOf, HEADER, BLOCK, EMBEDDINGS, LENGTHS, BYTES, TOKENS, TERMS, POSTINGS, SPANS,
  CODES, BOUNDS, FACTORS, ROW_CODES, WHOLE };
