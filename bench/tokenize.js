'use strict';
// The store's tokenizer rules in JavaScript, so that peers can be fed the very
// tokens the store indexes (same rewrites, same whitespace split, same final
// abbreviation merge, ASCII-only lowercasing).
const RULES = [
  [/([^\w.'\-/,&])/g, ' $1 '],
  [/(,\s)/g, ' $1'],
  [/('\s)/g, ' $1'],
  [/\. *(\n|$)/g, ' . '],
  [/(\.{3,})/g, ' $1 '],
];
const ABBREVIATIONS = new Set(['etc', 'Mr', 'Mrs', 'Dr', 'U.S.A']);

function split(text) {
  let s = text;
  for (const [re, format] of RULES) s = s.replace(re, format);
  const tokens = s.split(/\s+/).filter((t) => t.length > 0);
  const n = tokens.length;
  if (n >= 2 && tokens[n - 1] === '.' && ABBREVIATIONS.has(tokens[n - 2])) {
    tokens[n - 2] += '.';
    tokens.pop();
  }
  return tokens;
}

const lowerAscii = (t) => t.replace(/[A-Z]+/g, (m) => m.toLowerCase());

// Index and query terms, as the store makes them.
const terms = (text) => split(text).map(lowerAscii);

module.exports = { split, terms, lowerAscii };
