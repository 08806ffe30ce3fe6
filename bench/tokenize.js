'use strict';
// The store's tokenizer rules in JavaScript, so that peers can be fed the very
// tokens the store indexes (same rewrites, same whitespace split, same piece
// rules, ASCII-only lowercasing). The store works on UTF-8 bytes, where every
// byte of a non-ASCII character is a word character; here every UTF-16 unit
// above 0x7f is, which gives the same tokens. Whitespace is the six ASCII
// bytes the store knows, not JavaScript's wider \s.
const WS = ' \\t\\n\\v\\f\\r';
const RULES = [
  [/([^\w.'\-/,&\u0080-\uffff])/g, ' $1 '],
  [new RegExp(`(,[${WS}])`, 'g'), ' $1'],
  [new RegExp(`('[${WS}])`, 'g'), ' $1'],
  [/(\.{3,})/g, ' $1 '],
];
const SPLIT = new RegExp(`[${WS}]+`);
const WORD = /[\w\u0080-\uffff]/;
const FINAL_PERIOD = /^(.*[^.])\.$/s;
const ABBREVIATIONS = new Set(['etc', 'Mr', 'Mrs', 'Dr', 'U.S.A']);

function split(text) {
  let s = text;
  for (const [re, format] of RULES) s = s.replace(re, format);
  const tokens = [];
  for (const piece of s.split(SPLIT)) {
    if (!WORD.test(piece)) continue;
    const m = FINAL_PERIOD.exec(piece);
    tokens.push(m && !ABBREVIATIONS.has(m[1]) ? m[1] : piece);
  }
  return tokens;
}

const lowerAscii = (t) => t.replace(/[A-Z]+/g, (m) => m.toLowerCase());

// Index and query terms, as the store makes them.
const terms = (text) => split(text).map(lowerAscii);

module.exports = { split, terms, lowerAscii };
